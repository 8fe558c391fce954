// Errors are values: an operation that can fail returns a Result carrying either
// its value or an Error whose text is what the user finally sees.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nw {

struct Error {
    // Most failures are told by their text alone. A few change what the
    // caller does with them.
    enum class Kind {
        Failure,
        TimedOut,  // a deadline passed; the text is empty until worded by whoever knows what was
                   // waited for (Deadline::worded, util/deadline.h)
        NotTls,    // a TLS start met a peer that answered in something else, or left without a word
    };
    std::string text;
    Kind kind = Kind::Failure;

    bool timedOut() const { return kind == Kind::TimedOut; }
};

inline Error makeError(std::string text) { return Error{std::move(text)}; }
inline Error timedOut() { return Error{{}, Error::Kind::TimedOut}; }

// The same error behind a fixed prefix, such as "unmarshal <features>: ".
inline Error prefixed(std::string_view prefix, const Error& e) {
    std::string t;
    t.reserve(prefix.size() + e.text.size());
    t.append(prefix);
    t.append(e.text);
    return Error{std::move(t), e.kind};
}

// The same error with a note behind it, in parentheses: what to do about it,
// or what else went wrong on the way ("... (server is not set in /etc/...)").
inline Error withNote(Error e, std::string_view note) {
    e.text.append(" (").append(note).append(")");
    return e;
}

template <class T>
class Result;

// The result unchanged, or its error behind the prefix.
template <class T>
Result<T> prefixed(std::string_view prefix, Result<T> r) {
    if (!r) return prefixed(prefix, r.error());
    return r;
}

namespace detail {
// Asking a failed result for its value is a bug: it stops here, like an
// assert, and says which error was ignored.
[[noreturn]] inline void valueOfError(const Error& e) {
    static constexpr char head[] = "value() of a failed Result: ";
    std::fwrite(head, 1, sizeof head - 1, stderr);
    std::fwrite(e.text.data(), 1, e.text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}
}  // namespace detail

// The names are those of std::expected, so that moving to it is a rename.
template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }

    // Checked: asking a failed result for its value is a bug, and ends the
    // process rather than reading what is not there.
    T& value() & { return check(), *value_; }
    const T& value() const& { return check(), *value_; }
    T&& value() && { return check(), std::move(*value_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Meaningful only when has_value() is false.
    Error& error() & { return error_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    void check() const {
        if (!value_) detail::valueOfError(error_);
    }

    std::optional<T> value_;
    Error error_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const {
        if (failed_) detail::valueOfError(error_);
    }

    Error& error() & { return error_; }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    bool failed_ = false;
    Error error_;
};

}  // namespace nw

// Propagation. Each evaluates the expression once, into a Result of its own
// (by value: a named Result passed in is copied, never emptied), and on
// failure returns that error from the enclosing function.
//
//   NW_TRY(expr);               for Result<void>, or to drop the value
//   NW_TRY_ASSIGN(decl, expr);  declares or assigns the value, as in
//                               NW_TRY_ASSIGN(const StartTag tag, reader().nextStartTag());
//
// NW_TRY_ASSIGN leaves its declaration in the enclosing block, so it is a
// statement of its own there (not the body of an unbraced if), and at most
// one stands on a line.
#define NW_TRY(...)                                    \
    do {                                               \
        auto nw_try_ = (__VA_ARGS__);                  \
        if (!nw_try_) return std::move(nw_try_).error(); \
    } while (false)

#define NW_TRY_ASSIGN(decl, ...) NW_TRY_ASSIGN_IMPL_(NW_TRY_NAME_(nw_try_value_, __LINE__), decl, __VA_ARGS__)

#define NW_TRY_NAME_(a, b) NW_TRY_NAME_JOIN_(a, b)
#define NW_TRY_NAME_JOIN_(a, b) a##b
#define NW_TRY_ASSIGN_IMPL_(tmp, decl, ...)      \
    auto tmp = (__VA_ARGS__);                    \
    if (!tmp) return std::move(tmp).error();     \
    decl = std::move(tmp).value()
