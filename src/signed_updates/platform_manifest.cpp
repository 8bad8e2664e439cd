/*
 * Finds the signed console artifact for a job, either in the channel manifest itself or in a
 * platform record tied to that channel. With a platform envelope, the channel is verified first,
 * because its sequence and times are what the record is then held against. The platform payload is
 * parsed only after its signature holds over the decoded bytes. A record that passes the binding
 * goes through check_manifest_pinned before its single artifact is returned.
 */
#include "signed_updates/platform_manifest.h"

#include "common/hex.h"
#include "signed_updates/envelope.h"
#include "signed_updates/fetch.h"
#include "signed_updates/platform.h"
#include "signed_updates/stage_b.h"
#include "signed_updates/trust.h"

namespace signed_updates {

common::Expected<Platform> read_platform_manifest(std::string_view payload) {
    // Two hex digits make one byte, so this is the same limit that verify_platform_envelope puts
    // on payloadHex, counted in decoded bytes.
    auto p = common::json::read<Platform>(payload, {.max_bytes = kChannelPayloadHexMax / 2});
    if (!p) return common::Unexpected(kPlatformFieldsText);
    return p;
}

common::Expected<Artifact> verify_platform_envelope(const Envelope& channel, const std::optional<Envelope>& platform,
                                                    std::string_view target_kind, bool check_expiry,
                                                    std::uint64_t now) {
    if (!platform) {
        auto manifest = verify_channel_envelope(channel, check_expiry, now);
        if (!manifest) return common::Unexpected(manifest.error());
        for (const Artifact& a : manifest->artifacts)
            if (a.kind == target_kind) return a;
        return common::Unexpected(kNoPlatformConsoleText);
    }
    const auto key = trust_update_key(load_embedded_trust());
    if (!key) return common::Unexpected(key.error());
    auto manifest = verify_release_envelope(channel, *key, check_expiry, now, builtin_stage_b_pins());
    if (!manifest) return common::Unexpected(manifest.error());
    if (platform->schema != 1 || platform->payloadHex.size() > kChannelPayloadHexMax)
        return common::Unexpected(kPlatformEnvelopeText);
    const auto payload = decode_hex(platform->payloadHex);
    const auto signature = decode_hex(platform->signatureHex);
    if (!payload || !signature) return common::Unexpected(common::kInvalidHexText);
    if (!verify_signed_message(*key, labels::kPlatformLabel, *payload, *signature))
        return common::Unexpected(kPlatformSignatureText);
    auto record = read_platform_manifest(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!record) return common::Unexpected(record.error());

    // The channel digest is compared as written: the record carries lower-case digits.
    const auto channel_payload = decode_hex(channel.payloadHex);
    const std::string channel_sha = channel_payload ? sha256_hex(*channel_payload) : std::string();
    // Equal sequence, times and channel digest tie the record to one release: a record signed for
    // sequence 7 is refused beside a channel at sequence 8.
    if (record->product != "tovren" || record->schema != 1 || record->scope != "platform" ||
        record->kind != kLinuxConsoleKind || record->channel_sha256 != channel_sha ||
        record->sequence != manifest->sequence || record->issued != manifest->issued ||
        record->expires != manifest->expires || record->artifacts.size() != 1 ||
        record->artifacts[0].kind != kLinuxConsoleKind)
        return common::Unexpected(kPlatformBindingText);
    // Product, schema and sources come from the channel, the artifacts from the record, so the
    // pinned check sees a complete manifest.
    const Manifest own{manifest->product, manifest->schema, record->sequence, record->issued,
                       record->expires,   manifest->sources, record->artifacts};
    if (auto ok = check_manifest_pinned(own, check_expiry, now); !ok) return common::Unexpected(ok.error());
    // The binding above already fixed the kind to kLinuxConsoleKind, so a job that carries a
    // platform envelope ends here for a Windows target.
    if (record->artifacts[0].kind != target_kind) return common::Unexpected(kPlatformTargetText);
    return record->artifacts[0];
}

}  // namespace signed_updates
