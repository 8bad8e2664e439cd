#include "support/signed_updates/release_kit.h"

#include <fstream>
#include <stdexcept>

#include "common/hex.h"
#include "common/json_write.h"
#include "signed_updates/stage_b.h"
#include "support/signed_updates/stage_b_test_pins.h"

namespace signed_updates::testing {

namespace {

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_text(std::vector<std::uint8_t>& b, std::size_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) b[at + i] = static_cast<std::uint8_t>(text[i]);
}

void put_hex(std::vector<std::uint8_t>& b, std::size_t at, std::string_view hex) {
    const std::vector<std::uint8_t> bytes = bytes_of_hex(hex);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// Deterministic filler that stands for ciphertext.
std::vector<std::uint8_t> filler(std::size_t n, std::string_view seed) {
    std::vector<std::uint8_t> out;
    out.reserve(n + 32);
    common::Sha256Digest d = common::sha256(seed);
    while (out.size() < n) {
        out.insert(out.end(), d.begin(), d.end());
        d = common::sha256(std::span<const std::uint8_t>(d));
    }
    out.resize(n);
    return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

ProfileValues profile_values(std::uint8_t layout, bool second) {
    bool skip = second;
    for (const nlohmann::json& p : identity_profiles()) {
        if (p.at("usb_layout") != layout) continue;
        if (skip) {
            skip = false;
            continue;
        }
        return {p.at("nvs_identity").get<std::string>(), p.at("storage_id").get<std::string>()};
    }
    throw std::invalid_argument("no identity profile for layout " + std::to_string(layout));
}

const Keyset& stage_b_package_keyset() {
    static const Keyset keyset = [] {
        const KeysetMaker maker;
        Keyset k = maker.make();
        pin_builtin_keyset(keyset_digest(k));
        return k;
    }();
    return keyset;
}

std::string test_id(std::string_view tag, std::string_view prefix) {
    std::string id = common::sha256_hex(std::string_view("test id " + std::string(tag)));
    return std::string(prefix) + id.substr(prefix.size());
}

std::vector<std::uint8_t> build_header(const HeaderSpec& s) {
    std::vector<std::uint8_t> h(960, 0);
    put_text(h, 0, s.magic);
    put_u32(h, 8, s.version);
    put_u32(h, 12, s.flags);
    put_text(h, 16, s.storage_text);
    put_hex(h, 32, s.device_id);
    put_hex(h, 64, s.recipient_id);
    put_hex(h, 96, s.layout_identity);
    put_hex(h, 128, s.image_sha256);
    put_u32(h, 160, static_cast<std::uint32_t>(s.sequence));
    put_u32(h, 164, static_cast<std::uint32_t>(s.sequence >> 32));
    put_u32(h, 168, s.width);
    put_u32(h, 172, s.block_size);
    put_u32(h, 176, s.block_count.value_or(s.width / 4096));
    put_u32(h, 188, s.reserved);
    // The signature area the pages check stays opaque here.
    const auto sig = filler(960 - 192, "header signature");
    std::copy(sig.begin(), sig.end(), h.begin() + 192);
    return h;
}

std::vector<std::uint8_t> build_catalog(const CatalogSpec& s) {
    std::vector<std::uint8_t> c(4096, 0);
    put_text(c, 0, s.magic);
    put_u32(c, 8, s.version);
    put_u32(c, 12, s.count.value_or(static_cast<std::uint32_t>(s.entries.size())));
    put_hex(c, 16, s.nvs_identity);
    for (std::size_t k = 0; k < s.entries.size(); ++k) {
        put_u32(c, 64 + 40 * k, s.entries[k].size);
        put_u32(c, 68 + 40 * k, s.entries[k].offset);
        put_hex(c, 72 + 40 * k, s.entries[k].digest);
    }
    const auto sig = filler(528 - 144, "catalog signature");
    std::copy(sig.begin(), sig.end(), c.begin() + 144);
    std::fill(c.begin() + 528, c.end(), 0xFF);
    return c;
}

void rebuild(EotaPackage& p) {
    p.header = build_header(p.header_spec);
    p.catalog = build_catalog(p.catalog_spec);
    const std::uint32_t w = p.header_spec.width;
    const std::size_t body = static_cast<std::size_t>(w) + 16 * (w / 4096);
    p.package = p.header;
    const auto cipher = filler(body, "ciphertext " + p.header_spec.device_id + std::to_string(w));
    p.package.insert(p.package.end(), cipher.begin(), cipher.end());
    Artifact& a = p.artifact;
    a.bytes = p.package.size();
    a.sha256 = common::sha256_hex(p.package);
    a.path = object_path(a.sha256, "eota");
    const std::string catalog_sha = common::sha256_hex(p.catalog);
    a.eota->catalog = Blob{object_path(catalog_sha, "bin"), 4096, catalog_sha};
    if (a.chunks) {
        const std::string h = common::sha256_hex(p.header);
        const std::vector<std::uint8_t> rest(p.package.begin() + 960, p.package.end());
        const std::string b = common::sha256_hex(rest);
        a.chunks = std::vector<Blob>{Blob{object_path(h, "part"), 960, h}, Blob{object_path(b, "part"), rest.size(), b}};
    }
}

EotaPackage make_eota_package(const EotaOptions& o) {
    EotaPackage p;
    const ProfileValues profile = profile_values(o.layout, o.second_profile);
    const std::string image = common::sha256_hex(std::string_view("image " + o.device_id));
    EncryptedTarget t;
    t.device_id = o.device_id;
    t.layout = o.layout;
    t.sequence = o.sequence;
    t.recipient_id = common::sha256_hex(std::string_view("recipient " + o.device_id));
    t.image_sha256 = image;
    t.nvs_identity = profile.nvs_identity;
    if (o.layout == 9 || o.layout == 10) {
        t.family = std::string(kStageBFamily);
        t.keyset = stage_b_package_keyset();
    }
    if (o.with_build) t.build = identity_profile_for(t).value();
    p.artifact.kind = std::string(kKindEota);
    p.artifact.version = o.version;
    p.artifact.eota = std::move(t);
    if (o.chunked) p.artifact.chunks = std::vector<Blob>{};

    HeaderSpec& h = p.header_spec;
    h.flags = o.chunked ? 1 : 0;
    h.device_id = o.device_id;
    h.recipient_id = p.artifact.eota->recipient_id;
    h.layout_identity = profile.storage_id;
    h.image_sha256 = image;
    const auto sequence = parse_ota_sequence(o.sequence);
    h.sequence = sequence ? *sequence : 0;
    h.width = o.width;
    p.catalog_spec.nvs_identity = profile.nvs_identity;
    p.catalog_spec.entries = {CatalogEntry{o.width, 288, image}};
    rebuild(p);
    return p;
}

Artifact console_artifact(std::string_view kind, std::uint64_t bytes, std::string version) {
    Artifact a;
    a.kind = std::string(kind);
    a.version = std::move(version);
    a.bytes = bytes;
    a.sha256 = common::sha256_hex(std::string_view("console " + std::string(kind) + std::to_string(bytes)));
    a.path = object_path(a.sha256, kind == kKindWindows ? "exe" : (kind == kKindOta1 ? "bin" : "appimage"));
    return a;
}

ConsoleFile console_file(std::uint64_t bytes, std::string version, std::string_view kind) {
    ConsoleFile f;
    f.bytes = filler(static_cast<std::size_t>(bytes), "console file " + version);
    f.artifact = console_artifact(kind, bytes, std::move(version));
    f.artifact.sha256 = common::sha256_hex(f.bytes);
    f.artifact.path = object_path(f.artifact.sha256, kind == kKindWindows ? "exe" : "appimage");
    return f;
}

namespace {
nlohmann::ordered_json artifacts_json(const std::vector<Artifact>& artifacts) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Artifact& a : artifacts) out.push_back(artifact_json(a));
    return out;
}
}  // namespace

std::string manifest_json(const Manifest& m) {
    nlohmann::ordered_json out;
    out["product"] = m.product;
    out["schema"] = m.schema;
    out["sequence"] = m.sequence;
    out["issued"] = m.issued;
    out["expires"] = m.expires;
    out["sources"] = m.sources;
    out["artifacts"] = artifacts_json(m.artifacts);
    return common::json::write_compact(out);
}

std::string device_manifest_json(const DeviceManifest& m) {
    nlohmann::ordered_json out;
    out["product"] = m.product;
    out["schema"] = m.schema;
    out["scope"] = m.scope;
    out["sequence"] = m.sequence;
    out["issued"] = m.issued;
    out["expires"] = m.expires;
    out["device_id"] = m.device_id;
    out["channel_sha256"] = m.channel_sha256;
    out["artifacts"] = artifacts_json(m.artifacts);
    return common::json::write_compact(out);
}

std::string shard_manifest_json(const ShardManifest& m) {
    nlohmann::ordered_json out;
    out["product"] = m.product;
    out["schema"] = m.schema;
    out["scope"] = m.scope;
    out["prefix"] = m.prefix;
    out["sequence"] = m.sequence;
    out["issued"] = m.issued;
    out["expires"] = m.expires;
    out["channel_sha256"] = m.channel_sha256;
    nlohmann::ordered_json releases = nlohmann::ordered_json::array();
    for (const ShardRelease& r : m.releases) {
        nlohmann::ordered_json j;
        j["kind"] = r.kind;
        j["version"] = r.version;
        j["layout"] = r.layout;
        j["image_sha256"] = r.image_sha256;
        j["nvs_identity"] = r.nvs_identity;
        j["build"] = nlohmann::ordered_json(r.build);
        j["family"] = r.family ? nlohmann::ordered_json(*r.family) : nlohmann::ordered_json(nullptr);
        j["keyset"] = write_keyset(r.keyset);  // null when none, as the signing side may write it
        j["catalog"] = blob_json(r.catalog);
        j["body"] = blob_json(r.body);
        releases.push_back(std::move(j));
    }
    out["releases"] = std::move(releases);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const ShardEntry& e : m.entries) {
        nlohmann::ordered_json j;
        j["r"] = e.r;
        j["device_id"] = e.device_id;
        j["recipient_id"] = e.recipient_id;
        j["sequence"] = e.sequence;
        j["sha256"] = e.sha256;
        j["head_b64"] = e.head_b64;
        entries.push_back(std::move(j));
    }
    out["entries"] = std::move(entries);
    return common::json::write_compact(out);
}

Envelope edit_signed_payload(const Envelope& envelope, std::string_view label,
                             const std::function<void(nlohmann::ordered_json&)>& edit) {
    const std::vector<std::uint8_t> bytes = bytes_of_hex(envelope.payloadHex);
    nlohmann::ordered_json payload = nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
    edit(payload);
    return signed_envelope(common::json::write_compact(payload), label);
}

nlohmann::ordered_json array_form(const nlohmann::ordered_json& object) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& [key, value] : object.items()) out.push_back(value);
    return out;
}

std::string base64_unpadded(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (bytes.size() % 3 != 0) throw std::logic_error("base64_unpadded needs whole groups");
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t g = static_cast<std::uint32_t>(bytes[i]) << 16 | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                                bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(g >> s) & 63]);
    }
    return out;
}

Manifest channel_now(std::vector<Artifact> artifacts, std::uint64_t now) {
    return Manifest{"tovren", 1, 12, now - 60, now + 30 * 86400,
                    {"https://updates.tovren.invalid/updates/tovren/v1/"}, std::move(artifacts)};
}

std::string channel_digest(const Envelope& channel) { return common::sha256_hex(bytes_of_hex(channel.payloadHex)); }

DeviceManifest device_manifest_for(const Manifest& channel, const Envelope& channel_envelope, std::string device_id,
                                   std::vector<Artifact> artifacts) {
    return DeviceManifest{"tovren",        1,
                          "device",        channel.sequence,
                          channel.issued,  channel.expires,
                          std::move(device_id), channel_digest(channel_envelope),
                          std::move(artifacts)};
}

ShardPiece shard_piece(const EotaPackage& p) {
    const EncryptedTarget& t = *p.artifact.eota;
    ShardPiece s;
    s.release.kind = p.artifact.kind;
    s.release.version = p.artifact.version;
    s.release.layout = t.layout;
    s.release.image_sha256 = t.image_sha256;
    s.release.nvs_identity = t.nvs_identity;
    s.release.build = t.build ? *t.build : nlohmann::json(nullptr);
    s.release.family = t.family;
    s.release.keyset = t.keyset;
    s.release.catalog = t.catalog;
    s.release.body = p.artifact.chunks.value().at(1);
    s.entry = ShardEntry{0, t.device_id, t.recipient_id, t.sequence, p.artifact.sha256, base64_unpadded(p.header)};
    return s;
}

ShardManifest shard_manifest_for(const Manifest& channel, const Envelope& channel_envelope, std::string prefix,
                                 std::vector<ShardRelease> releases, std::vector<ShardEntry> entries) {
    return ShardManifest{"tovren",       1,
                         "shard",        std::move(prefix),
                         channel.sequence, channel.issued,
                         channel.expires,  channel_digest(channel_envelope),
                         std::move(releases), std::move(entries)};
}

std::string notes_payload_for(const Manifest& channel, const Envelope& channel_envelope,
                              const std::string& console_version, const std::vector<std::string>& items) {
    nlohmann::ordered_json out;
    out["product"] = "tovren";
    out["schema"] = 1;
    out["scope"] = "notes";
    out["sequence"] = channel.sequence;
    out["issued"] = channel.issued;
    out["expires"] = channel.expires;
    out["channel_sha256"] = channel_digest(channel_envelope);
    out["console"] = nlohmann::ordered_json::object();
    out["console"][console_version] = nlohmann::ordered_json{{"items", items}};
    out["firmware"] = nlohmann::ordered_json::object();
    out["shared"] = nlohmann::ordered_json::array();
    return common::json::write_compact(out);
}

void write_release_folder(const std::filesystem::path& dir, const ReleaseFolder& r) {
    write_file(dir / "channel.json", write_envelope(r.channel));
    for (const auto& [id, e] : r.devices) write_file(dir / "devices" / (id + ".json"), write_envelope(e));
    for (const auto& [prefix, e] : r.shards) write_file(dir / "shards" / (prefix + ".json"), write_envelope(e));
    if (r.notes) write_file(dir / "notes.json", write_envelope(*r.notes));
    for (const auto& [path, bytes] : r.objects) {
        if (path.rfind("objects/", 0) != 0 || path.find("..") != std::string::npos) throw std::invalid_argument("object outside objects/: " + path);
        write_file(dir / path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
}

Release make_release(std::uint64_t now, const ReleaseOptions& o) {
    Release r;
    r.now = now;
    ConsoleFile console = console_file(4096, o.console_version);
    r.console = console.artifact;
    r.console_bytes = std::move(console.bytes);
    r.channel = channel_now({r.console}, now);
    r.channel_envelope = sign_channel(r.channel);

    r.device_package = make_eota_package({.layout = 5, .device_id = o.device_id});
    r.device = device_manifest_for(r.channel, r.channel_envelope, o.device_id, {r.device_package.artifact});

    r.shard_package = make_eota_package({.layout = 7, .device_id = o.shard_device_id, .chunked = true});
    ShardPiece piece = shard_piece(r.shard_package);
    r.shard = shard_manifest_for(r.channel, r.channel_envelope, o.shard_device_id.substr(0, 2), {piece.release},
                                 {piece.entry});
    r.notes_payload = notes_payload_for(r.channel, r.channel_envelope, o.console_version, {"修复若干问题"});
    return r;
}

ReleaseFolder Release::folder() const {
    ReleaseFolder f;
    f.channel = channel_envelope;
    f.devices[device.device_id] = sign_device(device);
    f.shards[shard.prefix] = sign_shard(shard);
    f.notes = sign_notes(notes_payload);
    f.objects[console.path] = console_bytes;
    for (const EotaPackage* p : {&device_package, &shard_package}) {
        const Artifact& a = p->artifact;
        f.objects[a.path] = p->package;
        f.objects[a.eota->catalog.path] = p->catalog;
        if (a.chunks) {
            f.objects[(*a.chunks)[0].path] = p->header;
            f.objects[(*a.chunks)[1].path] = std::vector<std::uint8_t>(p->package.begin() + 960, p->package.end());
        }
    }
    return f;
}

}  // namespace signed_updates::testing
