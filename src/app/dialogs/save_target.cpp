/*
 * Completes a typed save path with the default extension when its last component has none, and
 * reports whether the completed path already exists.
 */
#include "app/dialogs/save_target.h"

namespace app {

SaveTarget save_target(const std::string& typed, const std::string& extension,
                       const std::function<bool(const std::string&)>& exists) {
    SaveTarget target{typed, false};
    if (extension.empty()) return target;
    const auto slash = typed.find_last_of('/');
    const std::string name = typed.substr(slash == std::string::npos ? 0 : slash + 1);
    // With "png", "a/shot" and "a/shot." both become "a/shot.png"; "shot.txt" and ".cfg" stay as
    // typed.
    if (name.empty() || (name.find('.') != std::string::npos && name.back() != '.')) return target;
    if (name.back() != '.') target.path += '.';
    target.path += extension;
    target.ask_replace = exists && exists(target.path);
    return target;
}

}  // namespace app
