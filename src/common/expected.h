#pragma once
// A value or an error: what every call that can fail answers. The error is one user-readable
// text unless the caller needs more (the HID seam passes an IoError that says whether the
// connection is gone).
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// The error side, spelled at the return: `return common::Unexpected("text");`.
template <class E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E = std::string>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    template <class G>
        requires std::is_constructible_v<E, G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }

    // Equal when both hold a value, or both an error, and those are equal.
    friend bool operator==(const Expected& a, const Expected& b) { return a.v_ == b.v_; }

private:
    std::variant<T, E> v_;
};

// Success carries nothing: `return {};`.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
        requires std::is_constructible_v<E, G>
    Expected(Unexpected<G> u) : error_(std::in_place, std::move(u).error()) {}  // NOLINT

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

using Status = Expected<void>;

}  // namespace common
