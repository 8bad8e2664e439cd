#pragma once
// The platform manifest: a separately signed record binding one AppImage console package to a
// channel release, and the check every party of a console update uses to find the signed
// console artifact of a job from the job's envelopes alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "signed_updates/envelope_record.h"
#include "signed_updates/manifest.h"

namespace signed_updates {

inline constexpr const char* kNoPlatformConsoleText = "清单没有对应平台控制台";
inline constexpr const char* kPlatformEnvelopeText = "Invalid platform envelope";
inline constexpr const char* kPlatformSignatureText = "Platform signature";
inline constexpr const char* kPlatformFieldsText = "Platform manifest fields";
inline constexpr const char* kPlatformBindingText = "Platform/channel/expiry binding mismatch";
inline constexpr const char* kPlatformTargetText = "Platform/target mismatch";

struct Platform {
    std::string product;
    std::uint32_t schema = 0;
    std::string scope;
    std::uint32_t sequence = 0;
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
    std::string kind;
    std::string channel_sha256;
    std::vector<Artifact> artifacts;
};

inline const common::json::Record<Platform>& json_record(std::type_identity<Platform>) {
    static const auto r = common::json::Record<Platform>("Platform")
                              .array_form()
                              .field("product", &Platform::product)
                              .field("schema", &Platform::schema)
                              .field("scope", &Platform::scope)
                              .field("sequence", &Platform::sequence)
                              .field("issued", &Platform::issued)
                              .field("expires", &Platform::expires)
                              .field("kind", &Platform::kind)
                              .field("channel_sha256", &Platform::channel_sha256)
                              .field("artifacts", &Platform::artifacts);
    return r;
}

// The strict reader; any failure is "Platform manifest fields".
common::Expected<Platform> read_platform_manifest(std::string_view payload);

// The signed console artifact for a console whose platform asset name is `target_kind`: from
// the channel alone, or, when the job carries one, from the platform manifest bound to it.
common::Expected<Artifact> verify_platform_envelope(const Envelope& channel, const std::optional<Envelope>& platform,
                                                    std::string_view target_kind, bool check_expiry,
                                                    std::uint64_t now);

}  // namespace signed_updates
