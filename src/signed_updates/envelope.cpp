/*
 * Writes signed envelopes and verifies release envelopes against an Ed25519 key. The channel
 * overloads lead from the embedded or given trust record through trust_update_key to
 * verify_release_envelope, which decodes the hex, checks the signature, and then reads and checks
 * the manifest. The payload reaches the JSON reader only after its signature has verified.
 * Failures return as texts, except that verify_signed_message answers with a plain bool.
 */
#include "signed_updates/envelope.h"

#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "common/json_write.h"

namespace signed_updates {

namespace {

// These deleters let unique_ptr release the OpenSSL objects on every return path of
// verify_signed_message.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string write_envelope(const Envelope& envelope) {
    // ordered_json keeps insertion order, so the order of these assignments is the key order in
    // the text.
    nlohmann::ordered_json out;
    out["schema"] = envelope.schema;
    out["payloadHex"] = envelope.payloadHex;
    out["signatureHex"] = envelope.signatureHex;
    return common::json::write_compact(out);
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
    // The cast drops fractions, so 1.9 seconds gives 1. A negative count becomes 0 rather than a
    // huge unsigned value.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

bool verify_signed_message(std::span<const std::uint8_t> key, std::string_view label,
                           std::span<const std::uint8_t> payload, std::span<const std::uint8_t> signature) {
    if (key.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 hashes the message itself; OpenSSL refuses the setup if
    // one is given.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Ed25519 verification in OpenSSL is one-shot and cannot be fed in pieces, so label and
    // payload are joined into one buffer first.
    std::string message;
    message.reserve(label.size() + payload.size());
    message.append(label);
    message.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

common::Expected<Manifest> verify_release_envelope(const Envelope& envelope, std::span<const std::uint8_t> key,
                                                   bool check_expiry, std::uint64_t now, const StageBPins& pins) {
    // The size limits come before decoding, so an oversized payload costs neither hex decoding nor
    // signature work.
    if (envelope.schema != 1 || envelope.payloadHex.size() > kChannelPayloadHexMax ||
        key.size() != kEd25519KeyBytes || envelope.signatureHex.size() != kSignatureHexDigits) {
        return common::Unexpected(kEnvelopeShapeText);
    }
    const auto payload = decode_hex(envelope.payloadHex);
    const auto signature = decode_hex(envelope.signatureHex);
    if (!payload || !signature) return common::Unexpected(common::kInvalidHexText);
    if (!verify_signed_message(key, labels::kChannelLabel, *payload, *signature)) {
        return common::Unexpected(kReleaseSignatureText);
    }
    const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
    // Two hex digits make one byte, so half the hex cap is 65536 bytes and a payload that passed
    // the shape check also fits here.
    common::Expected<Manifest> manifest = common::json::read<Manifest>(text, {.max_bytes = kChannelPayloadHexMax / 2});
    if (!manifest) return manifest;
    if (common::Status ok = check_channel_manifest(*manifest, check_expiry, now, pins); !ok) {
        return common::Unexpected(ok.error());
    }
    return manifest;
}

common::Expected<std::vector<std::uint8_t>> trust_update_key(const Trust& trust) {
    if (trust.schema != 1) return common::Unexpected(kTrustConfigText);
    auto key = decode_hex(trust.publicKeyHex);
    if (!key) return common::Unexpected(common::kInvalidHexText);
    // The key's length is not checked here; verify_release_envelope refuses a key that is not 32
    // bytes with the envelope shape text.
    return std::move(*key);
}

common::Expected<Manifest> verify_channel_envelope(const Trust& trust, const Envelope& envelope, bool check_expiry,
                                                   std::uint64_t now) {
    const auto key = trust_update_key(trust);
    if (!key) return common::Unexpected(key.error());
    return verify_release_envelope(envelope, *key, check_expiry, now, builtin_stage_b_pins());
}

common::Expected<Manifest> verify_channel_envelope(const Envelope& envelope, bool check_expiry, std::uint64_t now) {
    return verify_channel_envelope(load_embedded_trust(), envelope, check_expiry, now);
}

}  // namespace signed_updates
