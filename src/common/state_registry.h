#pragma once
// Application-wide objects looked up by type: one shared object per type, kept for the process's life.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace common {

class StateRegistry {
public:
    // Registers `object` as the one object of type T. A type already registered keeps its first
    // object; the call then returns false and `object` is not stored.
    template <class T>
    bool put(std::shared_ptr<T> object) {
        return put_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)));
    }

    // The object registered for T, or null when none is.
    template <class T>
    std::shared_ptr<T> get() const {
        return std::static_pointer_cast<T>(get_erased(std::type_index(typeid(T))));
    }

    template <class T>
    bool has() const {
        return get_erased(std::type_index(typeid(T))) != nullptr;
    }

    // Types in the order they were first registered.
    std::vector<std::type_index> order() const;

private:
    bool put_erased(std::type_index type, std::shared_ptr<void> object);
    std::shared_ptr<void> get_erased(std::type_index type) const;

    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
    std::vector<std::type_index> order_;
};

}  // namespace common
