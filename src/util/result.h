// Errors are values: an operation that can fail returns a Result carrying either
// its value or an Error whose text is what the user finally sees.
#pragma once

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
        TimedOut,  // a deadline passed; the text is worded by whoever knows what was waited for
        NoRandom,  // the random source failed while the session was being bound: status 2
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

template <class T>
class Result;

// The result unchanged, or its error behind the prefix.
template <class T>
Result<T> prefixed(std::string_view prefix, Result<T> r) {
    if (!r) return prefixed(prefix, r.error());
    return r;
}

namespace detail {
// Asking a failed result for its value is a bug: it stops here, like an assert.
[[noreturn]] inline void valueOfError(const Error&) { std::abort(); }
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    // Checked: asking a failed result for its value is a bug, and ends the
    // process rather than reading what is not there.
    T& value() & { return check(), *value_; }
    const T& value() const& { return check(), *value_; }
    T&& value() && { return check(), std::move(*value_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return error_; }
    const std::string& errorText() const { return error_.text; }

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
    Result() = default;
    Result(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (failed_) detail::valueOfError(error_);
    }
    const Error& error() const { return error_; }
    const std::string& errorText() const { return error_.text; }

private:
    bool failed_ = false;
    Error error_;
};

}  // namespace nw

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise gives its value (nothing for Result<void>).
#define TRY(...)                                         \
    ({                                                   \
        auto&& nw_try_result_ = (__VA_ARGS__);           \
        if (!nw_try_result_) return nw_try_result_.error(); \
        std::move(nw_try_result_).value();               \
    })
