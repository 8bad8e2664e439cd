#pragma once
// Lookup and on-request decompression of the embedded page assets.
#include <optional>
#include <string>
#include <string_view>

namespace app {

struct LoadedAsset {
    std::string body;
    std::string content_type;
};

// The path of a request as served: the root is the main page.
std::string_view asset_path_for(std::string_view request_path);

// The asset's bytes, or nothing when no asset has that path (or its stream is damaged).
std::optional<LoadedAsset> load_embedded_asset(std::string_view request_path);

}  // namespace app
