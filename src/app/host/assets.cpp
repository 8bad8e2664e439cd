/*
 * Finds an embedded file by a linear search of the asset table and decompresses it anew for each
 * request.
 */
#include "app/host/assets.h"

#include <brotli/decode.h>

#include "app/host/asset_table.h"

namespace app {

std::string_view asset_path_for(std::string_view request_path) {
    if (request_path.empty() || request_path == "/") return "/index.html";
    return request_path;
}

std::optional<LoadedAsset> load_embedded_asset(std::string_view request_path) {
    const std::string_view path = asset_path_for(request_path);
    for (std::size_t i = 0; i < kEmbeddedAssetCount; ++i) {
        const EmbeddedAsset& asset = kEmbeddedAssets[i];
        if (path != asset.path) continue;
        LoadedAsset loaded{std::string(asset.size, '\0'), asset.content_type};
        std::size_t decoded = asset.size;
        // The output buffer has exactly the recorded size: a longer result makes the decoder fail,
        // and a shorter one is caught by the length check, so a partial body is never returned.
        const auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded,
                                                    reinterpret_cast<std::uint8_t*>(loaded.body.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
        return loaded;
    }
    return std::nullopt;
}

}  // namespace app
