#pragma once
// The file a save chooser's answer names: the chooser asks before replacing the name as typed, so
// a name that only gets its extension here must be asked about here.
#include <functional>
#include <string>

namespace app {

struct SaveTarget {
    std::string path;
    // The default extension was added and a file of that name exists: ask before replacing it.
    bool ask_replace = false;
};

// `typed`: the path the chooser answered; `extension`: without the dot, empty for none.
SaveTarget save_target(const std::string& typed, const std::string& extension,
                       const std::function<bool(const std::string&)>& exists);

}  // namespace app
