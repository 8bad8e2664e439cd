#pragma once
// The channel manifest, the payload of channel.json, as the envelope check reads it.
//
// Seam: the manifest rules and the built-in Stage B pins are declared here and defined with the
// manifest checks; until then only test doubles define them (tests/support/signed_updates), so a
// program that reaches verify_channel_envelope does not link without them. The encrypted-target
// binding (`eota`) is read as any JSON value until its record lands.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "common/json.h"

namespace signed_updates {

struct Blob {
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
};

struct Artifact {
    std::string kind;
    std::string version;
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::optional<nlohmann::json> eota;
    std::optional<std::vector<Blob>> chunks;
};

struct Manifest {
    std::string product;
    std::uint32_t schema = 0;
    std::uint32_t sequence = 0;
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
    std::vector<std::string> sources;
    std::vector<Artifact> artifacts;
};

inline const common::json::Record<Blob>& json_record(std::type_identity<Blob>) {
    static const auto r = common::json::Record<Blob>("Blob")
                              .array_form()
                              .field("path", &Blob::path)
                              .field("bytes", &Blob::bytes)
                              .field("sha256", &Blob::sha256);
    return r;
}

inline const common::json::Record<Artifact>& json_record(std::type_identity<Artifact>) {
    static const auto r = common::json::Record<Artifact>("Artifact")
                              .array_form()
                              .field("kind", &Artifact::kind)
                              .field("version", &Artifact::version)
                              .field("path", &Artifact::path)
                              .field("bytes", &Artifact::bytes)
                              .field("sha256", &Artifact::sha256)
                              .field("eota", &Artifact::eota)
                              .field("chunks", &Artifact::chunks);
    return r;
}

inline const common::json::Record<Manifest>& json_record(std::type_identity<Manifest>) {
    static const auto r = common::json::Record<Manifest>("Manifest")
                              .array_form()
                              .field("product", &Manifest::product)
                              .field("schema", &Manifest::schema)
                              .field("sequence", &Manifest::sequence)
                              .field("issued", &Manifest::issued)
                              .field("expires", &Manifest::expires)
                              .field("sources", &Manifest::sources)
                              .field("artifacts", &Manifest::artifacts);
    return r;
}

// ---- seam: defined with the manifest rules ----

// The pinned Stage B keyset identities an encrypted receiver target must match.
struct StageBPins;

// The pins compiled into the program.
const StageBPins& builtin_stage_b_pins();

// Every rule a channel manifest must pass; failure: the rule's text.
common::Status check_channel_manifest(const Manifest& manifest, bool check_expiry, std::uint64_t now,
                                      const StageBPins& pins);

}  // namespace signed_updates
