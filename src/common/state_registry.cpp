#include "common/state_registry.h"

namespace common {

bool StateRegistry::put_erased(std::type_index type, std::shared_ptr<void> object) {
    if (!object) return false;
    std::lock_guard lock(mutex_);
    auto [it, inserted] = objects_.try_emplace(type, std::move(object));
    (void)it;
    if (inserted) order_.push_back(type);
    return inserted;
}

std::shared_ptr<void> StateRegistry::get_erased(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(type);
    return it == objects_.end() ? nullptr : it->second;
}

std::vector<std::type_index> StateRegistry::order() const {
    std::lock_guard lock(mutex_);
    return order_;
}

}  // namespace common
