#pragma once
// A value or one user-readable error text, as every backend call answers.
#include <optional>
#include <string>
#include <utility>

namespace hid {

struct Failure {
    std::string text;
};

template <class T>
class Expected {
public:
    Expected(T value) : value_(std::move(value)) {}            // NOLINT: implicit by design
    Expected(Failure failure) : error_(std::move(failure.text)) {}  // NOLINT
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T* operator->() { return &*value_; }
    const std::string& error() const { return error_; }

private:
    std::optional<T> value_;
    std::string error_;
};

struct Done {};

}  // namespace hid
