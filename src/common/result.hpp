// Errors are values that carry the finished user-facing message; nothing in
// the service throws across a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

struct Error {
    std::string message;
};

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

// Success, or an error.
class Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

// Replaces the first "%s", "%d" or "%w" of a message format with a text.
inline std::string fill(std::string format, std::string_view text) {
    for (auto marker : {"%s", "%d", "%w"}) {
        auto at = format.find(marker);
        // Built anew rather than replaced in place, which GCC 12 wrongly
        // warns about when inlined.
        if (at != std::string::npos) {
            std::string filled;
            filled.reserve(format.size() - 2 + text.size());
            filled.append(format, 0, at).append(text).append(format, at + 2);
            return filled;
        }
    }
    return format;
}
