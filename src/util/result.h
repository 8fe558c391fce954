// Errors are values: an operation that can fail returns a Result carrying either
// its value or an Error whose text is what the user finally sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nw {

struct Error {
    // Most failures are told by their text alone. A few change what the run
    // does with them: the random source failing while the session is bound
    // ends the run with status 2.
    enum class Kind { Failure, NoRandom };
    std::string text;
    Kind kind = Kind::Failure;
};

inline Error makeError(std::string text) { return Error{std::move(text)}; }

// The same error behind a fixed prefix, such as "unmarshal <features>: ".
inline Error prefixed(std::string_view prefix, const Error& e) {
    std::string t;
    t.reserve(prefix.size() + e.text.size());
    t.append(prefix);
    t.append(e.text);
    return Error{std::move(t), e.kind};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit by design
    Result(Error error) : error_(std::move(error)) {}       // NOLINT: implicit by design

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }

    const Error& error() const { return error_; }
    const std::string& errorText() const { return error_.text; }

private:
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
    const Error& error() const { return error_; }
    const std::string& errorText() const { return error_.text; }

private:
    bool failed_ = false;
    Error error_;
};

}  // namespace nw
