/*
 * Answers the identity questions about an update target from values hashed out of fixed texts.
 * profile_values derives the ids of a layout; identity_profile_for finds a target's profile by
 * them and builds its JSON, and check_target_identity compares the target's build with that before
 * it applies the family rules. Tests steer and watch the check through the one object of
 * stage_b_stand_in. builtin_stage_b_pins is also defined in stage_b_test_pins.cpp, so a program
 * links one of the two.
 */
#include "support/signed_updates/stage_b_stand_in.h"

#include <algorithm>

#include "common/hex.h"

namespace signed_updates {

namespace {

struct Profile {
    std::uint8_t layout;
    bool second;
};
constexpr Profile kProfiles[] = {{5, false}, {5, true}, {7, false}, {7, true}, {9, false}, {10, false}};

bool is_stage_b(std::uint8_t layout) { return layout == 9 || layout == 10; }

// Layout and NVS identity must both match: a known identity under another layout finds nothing.
std::optional<Profile> profile_of(const EncryptedTarget& t) {
    for (const Profile& p : kProfiles) {
        if (p.layout == t.layout && testing::profile_values(p.layout, p.second).nvs_identity == t.nvs_identity) return p;
    }
    return std::nullopt;
}

}  // namespace

const StageBPins& builtin_stage_b_pins() {
    static const StageBPins pins{{common::sha256_hex(std::string_view("stand-in keyset"))}};
    return pins;
}

common::Expected<nlohmann::json> identity_profile_for(const EncryptedTarget& t) {
    const auto p = profile_of(t);
    if (!p) return common::Unexpected("Unknown HMAC/NVS/storage family");
    const testing::ProfileValues v = testing::profile_values(p->layout, p->second);
    nlohmann::json out = {{"schema", 1},
                          {"name", "stand-in-layout-" + std::to_string(p->layout) + (p->second ? "-b" : "-a")},
                          {"usb_layout", p->layout},
                          {"storage_id", v.storage_id},
                          {"nvs_identity", v.nvs_identity},
                          {"nvs_hmac_slot", p->second ? 1 : 0},
                          {"nvs_derivation_domain", std::string(33, 'd')},
                          {"issuer_family", is_stage_b(p->layout) ? "stand-in-b" : "stand-in-a"}};
    // Ties the profile to the keyset, so a build made for a different keyset fails the comparison
    // in check_target_identity.
    out["certificate_sha256"] = t.keyset ? common::sha256_hex(t.keyset->dump())
                                         : common::sha256_hex(std::string_view("stand-in stage A key"));
    return out;
}

// The order decides which error a target breaking several rules gets. fail_with comes last, so it
// shows only for a target that passes everything above; identity_calls counts refused calls too.
// The pins are ignored.
common::Status check_target_identity(const EncryptedTarget& t, const StageBPins&) {
    auto& s = testing::stage_b_stand_in();
    ++s.identity_calls;
    const auto profile = identity_profile_for(t);
    if (!profile) return common::Unexpected(profile.error());
    if (t.build && *t.build != *profile) return common::Unexpected("Build family/certificate mismatch");
    if (!is_stage_b(t.layout)) {
        if (t.keyset || t.family) return common::Unexpected("Stage A trust is fixed");
    } else {
        if (t.family != "stage-b") return common::Unexpected("Stage B NVS/family mismatch");
        if (!t.keyset) return common::Unexpected("Missing Stage B keyset");
    }
    if (s.fail_with) return common::Unexpected(*s.fail_with);
    return {};
}

// An unknown layout is an error, a wrong id of a known layout just false. The layout is checked
// first because profile_values returns values for any number.
common::Expected<bool> is_pinned_storage_id(std::uint8_t layout, std::span<const std::uint8_t> id) {
    if (layout != 5 && layout != 7 && layout != 9 && layout != 10) return common::Unexpected("仅支持 layout 5 / 7");
    const std::string hex = common::encode_hex(id);
    if (hex == testing::profile_values(layout).storage_id) return true;
    return layout == 7 && hex == testing::profile_values(7, true).storage_id;
}

}  // namespace signed_updates

namespace signed_updates::testing {

ProfileValues profile_values(std::uint8_t layout, bool second) {
    // Layout 7 with second set hashes tag 7b for both ids; layout 5 with second set hashes 5b for
    // the NVS identity but 5a for the storage id.
    const std::string tag = std::to_string(layout) + (second ? "b" : "a");
    return {common::sha256_hex(std::string_view("stand-in nvs " + tag)) + std::string(kStorageIdSuffixHex),
            // Layout 7 alone has a second storage id; the two layout-5 profiles share one.
            common::sha256_hex(std::string_view("stand-in storage " + std::to_string(layout) +
                                                (second && layout == 7 ? "b" : "a")))};
}

StageBStandIn& stage_b_stand_in() {
    static StageBStandIn s;
    return s;
}

}  // namespace signed_updates::testing
