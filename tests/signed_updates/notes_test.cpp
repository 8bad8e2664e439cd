#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_write.h"
#include "signed_updates/notes.h"
#include "signed_updates/update_service.h"
#include "support/signed_updates/https_test_server.h"
#include "support/signed_updates/release_kit.h"
#include "support/temp_dir.h"

namespace su = signed_updates;
namespace sut = signed_updates::testing;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::Route;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000;

const test_support::TestAuthority& authority() {
    static const auto a = test_support::TestAuthority::make();
    return a;
}

// A channel of `sequence` and its signed envelope.
struct Channel {
    su::Manifest manifest;
    su::Envelope envelope;
};
Channel channel_of(std::uint32_t sequence, std::uint64_t now = kNow) {
    Channel c;
    c.manifest = sut::channel_now({sut::console_artifact()}, now);
    c.manifest.sequence = sequence;
    c.envelope = sut::sign_channel(c.manifest);
    return c;
}

ordered_json notes_object(const Channel& c) {
    return ordered_json::parse(sut::notes_payload_for(c.manifest, c.envelope, "0.4.39", {"修复若干问题"}));
}

su::Envelope sign_object(const ordered_json& payload) { return sut::sign_notes(common::json::write_compact(payload)); }

common::Expected<su::NotesManifest> verify(const su::Envelope& notes, const Channel& c, bool check_expiry = true,
                                           std::uint64_t now = kNow) {
    return su::verify_notes_manifest_under_channel(notes, c.envelope, check_expiry, now);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string copy_record(const su::Envelope& channel, const su::Envelope& notes) {
    return "{\"channel\":" + su::write_envelope(channel) + ",\"manifest\":" + su::write_envelope(notes) + "}";
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ReleaseNotes, BindingToTheChannel) {
    const Channel c = channel_of(7);
    const ordered_json good = notes_object(c);
    ASSERT_TRUE(verify(sign_object(good), c)) << verify(sign_object(good), c).error();

    struct Case {
        const char* what;
        std::function<void(ordered_json&)> edit;
    };
    const std::vector<Case> misses = {
        {"expires one second later", [](ordered_json& j) { j["expires"] = j["expires"].get<std::uint64_t>() + 1; }},
        {"issued one second earlier", [](ordered_json& j) { j["issued"] = j["issued"].get<std::uint64_t>() - 1; }},
        {"another sequence", [](ordered_json& j) { j["sequence"] = 8; }},
        {"another channel digest", [](ordered_json& j) { j["channel_sha256"] = std::string(64, 'a'); }},
        {"another scope", [](ordered_json& j) { j["scope"] = "device"; }},
        {"another product", [](ordered_json& j) { j["product"] = "other"; }},
    };
    for (const Case& m : misses) {
        ordered_json j = good;
        m.edit(j);
        const auto r = verify(sign_object(j), c);
        ASSERT_FALSE(r) << m.what;
        EXPECT_EQ(r.error(), su::kNotesBindingText) << m.what;
    }

    // The expiry rule only with the flag: an expired channel's notes still verify without it.
    const std::uint64_t later = c.manifest.expires + 10;
    EXPECT_TRUE(verify(sign_object(good), c, false, later));
    const auto expired = verify(sign_object(good), c, true, later);
    ASSERT_FALSE(expired);
    EXPECT_NE(expired.error(), "");  // the channel's own expiry text comes first
}

TEST(ReleaseNotes, EnvelopeShapeAndSignature) {
    const Channel c = channel_of(7);
    const std::string payload = sut::notes_payload_for(c.manifest, c.envelope, "0.4.39", {"x"});

    su::Envelope other_schema = sut::sign_notes(payload);
    other_schema.schema = 2;
    su::Envelope short_signature = sut::sign_notes(payload);
    short_signature.signatureHex.pop_back();
    const su::Envelope as_channel = sut::signed_envelope(payload, su::labels::kChannelLabel);
    const su::Envelope extra_key = sign_object([&] {
        ordered_json j = ordered_json::parse(payload);
        j["extra"] = 1;
        return j;
    }());
    for (const auto& [envelope, text] : std::vector<std::pair<su::Envelope, std::string>>{
             {other_schema, su::kInvalidNotesEnvelopeText},
             {short_signature, su::kInvalidNotesEnvelopeText},
             {as_channel, su::kNotesSignatureText},
             {extra_key, su::kInvalidNotesFieldsText}}) {
        const auto r = verify(envelope, c);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), text);
    }

    // The array form reads the same record.
    const auto array = verify(sign_object(sut::array_form(ordered_json::parse(payload))), c);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->console.at("0.4.39").items, std::vector<std::string>{"x"});
}

TEST(ReleaseNotes, ContentLimits) {
    const Channel c = channel_of(7);
    const ordered_json good = notes_object(c);
    const auto entry = [](ordered_json e) {
        return [e](ordered_json& j) { j["console"]["0.4.39"] = e; };
    };
    const auto shared = [](ordered_json notes) {
        return [notes](ordered_json& j) { j["shared"] = notes; };
    };
    std::vector<ordered_json> many_items(13, "x");
    ordered_json many_entries = ordered_json::object();
    for (int i = 0; i < 33; ++i) many_entries["1.0." + std::to_string(i)] = {{"items", {"x"}}};

    struct Case {
        const char* what;
        std::function<void(ordered_json&)> edit;
        const char* text;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"81-character title", entry({{"title", std::string(81, 't')}, {"items", {"x"}}}), su::kNoteTitleText},
        {"80-character title", entry({{"title", std::string(80, 't')}, {"items", {"x"}}}), nullptr},
        {"80 Chinese characters", entry({{"title", [] { std::string s; for (int i = 0; i < 80; ++i) s += "说"; return s; }()}, {"items", {"x"}}}), nullptr},
        {"title with a trailing space", entry({{"title", "新功能 "}, {"items", {"x"}}}), su::kNoteTitleText},
        {"title with an ideographic space in front", entry({{"title", "\u3000新功能"}, {"items", {"x"}}}), su::kNoteTitleText},
        {"null title", entry({{"title", nullptr}, {"items", {"x"}}}), nullptr},
        {"item with a tab", entry({{"items", {"a\tb"}}}), su::kNoteItemText},
        {"item with DEL", entry({{"items", {"a\x7f"}}}), su::kNoteItemText},
        {"empty item", entry({{"items", {""}}}), su::kNoteItemText},
        {"201-character item", entry({{"items", {std::string(201, 'i')}}}), su::kNoteItemText},
        {"13 items", entry({{"items", many_items}}), su::kNoteItemCountText},
        {"no items", entry({{"items", ordered_json::array()}}), su::kNoteItemCountText},
        {"33 console entries", [&](ordered_json& j) { j["console"] = many_entries; }, su::kNotesBoundsText},
        {"leading zero in a version", [](ordered_json& j) { j["firmware"]["1.02.3"] = {{"items", {"x"}}}; }, su::kFirmwareNoteVersionText},
        {"two-part version", [](ordered_json& j) { j["console"]["1.2"] = {{"items", {"x"}}}; }, su::kConsoleNoteVersionText},
        {"ids a and a", shared({{{"id", "a"}, {"console", "1.0.0"}, {"items", {"x"}}}, {{"id", "a"}, {"firmware", "1.0.0"}, {"items", {"x"}}}}), su::kSharedNoteIdText},
        {"id with a space", shared({{{"id", "a b"}, {"console", "1.0.0"}, {"items", {"x"}}}}), su::kSharedNoteIdText},
        {"firmware only", shared({{{"id", "fw-1.0"}, {"firmware", "0.0.1"}, {"items", {"x"}}}}), nullptr},
        {"no target", shared({{{"id", "a"}, {"items", {"x"}}}}), su::kSharedNoTargetText},
        {"bad shared console version", shared({{{"id", "a"}, {"console", "v1.0.0"}, {"items", {"x"}}}}), su::kSharedConsoleVersionText},
        {"shared 13 items", shared({{{"id", "a"}, {"console", "1.0.0"}, {"items", many_items}}}), su::kSharedItemsText},
        {"shared title with a newline", shared({{{"id", "a"}, {"console", "1.0.0"}, {"title", "a\nb"}, {"items", {"x"}}}}), su::kSharedTitleText},
    };
    for (const Case& k : cases) {
        ordered_json j = good;
        k.edit(j);
        const auto r = verify(sign_object(j), c);
        if (!k.text) {
            EXPECT_TRUE(r) << k.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << k.what;
            EXPECT_EQ(r.error(), k.text) << k.what;
        }
    }
    EXPECT_TRUE(su::is_plain_version("0.4.38"));
}

TEST(ReleaseNotes, RepeatedVersionKeepsTheLaterEntryOnlyInTheVersionMaps) {
    const Channel c = channel_of(7);
    const std::string head = "\"product\":\"tovren\",\"schema\":1,\"scope\":\"notes\",\"sequence\":7,\"issued\":" +
                             std::to_string(c.manifest.issued) + ",\"expires\":" + std::to_string(c.manifest.expires) +
                             ",\"channel_sha256\":\"" + sut::channel_digest(c.envelope) + "\"";
    const std::string twice = R"({"1.0.0":{"items":["first"]},"1.0.0":{"items":["second"]}})";
    const std::string once = R"({"1.0.0":{"items":["x"]}})";

    // Object form and array form alike, in console and in firmware.
    for (const std::string& payload : {
             "{" + head + ",\"console\":" + twice + ",\"firmware\":" + twice + ",\"shared\":[]}",
             "[\"tovren\",1,\"notes\",7," + std::to_string(c.manifest.issued) + "," +
                 std::to_string(c.manifest.expires) + ",\"" + sut::channel_digest(c.envelope) + "\"," + twice + "," +
                 twice + ",[]]"}) {
        const auto r = verify(sut::sign_notes(payload), c);
        ASSERT_TRUE(r) << r.error() << "\n" << payload;
        ASSERT_EQ(r->console.size(), 1u);
        EXPECT_EQ(r->console.at("1.0.0").items, std::vector<std::string>{"second"});
        EXPECT_EQ(r->firmware.at("1.0.0").items, std::vector<std::string>{"second"});
    }

    // Anywhere else a repeated key is still refused: at the top, inside an entry, in a shared note.
    for (const std::string& payload : {
             "{" + head + ",\"console\":" + once + ",\"console\":" + once + ",\"firmware\":{},\"shared\":[]}",
             "{" + head + R"(,"console":{"1.0.0":{"items":["a"],"items":["b"]}},"firmware":{},"shared":[]})",
             "{" + head + R"(,"console":{},"firmware":{},"shared":[{"id":"a","id":"b","console":"1.0.0","items":["x"]}]})",
             "{" + head + ",\"console\":{},\"firmware\":{},\"shared\":[" + twice + "]}"}) {
        const auto read = su::read_notes_manifest(payload);
        ASSERT_FALSE(read) << payload;
        EXPECT_NE(read.error().find("duplicate field"), std::string::npos) << read.error();
        EXPECT_EQ(verify(sut::sign_notes(payload), c).error(), su::kInvalidNotesFieldsText);
    }
    // Other readers keep refusing repeats everywhere.
    EXPECT_FALSE(common::json::read_value(R"({"console":{"a":1,"a":2}})", {.max_bytes = 1000}));
}

TEST(ReleaseNotes, WrittenInRecordOrder) {
    const Channel c = channel_of(7);
    ordered_json j = notes_object(c);
    j["console"] = {{"1.10.0", {{"items", {"b"}}}}, {"1.2.0", {{"title", nullptr}, {"items", {"a"}}}}};
    j["shared"] = {{{"items", {"s"}}, {"title", "T"}, {"firmware", "2.0.0"}, {"id", "n1"}}};
    const auto r = verify(sign_object(j), c);
    ASSERT_TRUE(r) << r.error();
    const std::string text = common::json::write_compact(su::notes_json(*r));
    EXPECT_EQ(text, R"({"product":"tovren","schema":1,"scope":"notes","sequence":7,"issued":)" +
                        std::to_string(c.manifest.issued) + R"(,"expires":)" + std::to_string(c.manifest.expires) +
                        R"(,"channel_sha256":")" + sut::channel_digest(c.envelope) +
                        R"(","console":{"1.10.0":{"items":["b"]},"1.2.0":{"items":["a"]}},"firmware":{},)"
                        R"("shared":[{"id":"n1","firmware":"2.0.0","title":"T","items":["s"]}]})");
}

class NotesLookup : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::clear_proxy_environment();
        state.dir = tmp.path();
        state.source = one.base_url() + "u/";
    }
    common::Expected<ordered_json> look_up(std::uint64_t now = kNow) {
        return su::look_up_release_notes(state, {two.base_url() + "u/"}, setup, now);
    }
    void set_latest(const Channel& c) { state.latest = su::VerifiedChannel{c.envelope, c.manifest}; }

    test_support::TempDir tmp;
    test_support::HttpsTestServer one{authority()};
    test_support::HttpsTestServer two{authority()};
    su::DownloadSetup setup{nullptr, {authority().ca_pem}};
    su::ServiceState state;
};

TEST_F(NotesLookup, StoringNotesForSevenPrunesOlderCopies) {
    const Channel seven = channel_of(7);
    const su::Envelope notes = sign_object(notes_object(seven));
    set_latest(seven);
    one.route("/u/notes.json", Route::status_only(404));
    two.route("/u/notes.json", Route::ok(su::write_envelope(notes)));

    // Copies of older channels (whatever they hold), a newer one and files that only look alike.
    for (const char* name : {"notes-5-aa.json", "notes-6-bb.json", "notes-8-cc.json", "notes-x-dd.json",
                             "notes-6-ee.txt", "accepted-6-ff.json"}) {
        write_all(tmp / name, "{}");
    }
    const auto first = look_up();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["sequence"], 7);
    EXPECT_EQ((*first)["console"]["0.4.39"]["items"][0], "修复若干问题");

    const std::string kept = su::notes_copy_name(7, notes);
    std::vector<std::string> left{"accepted-6-ff.json", kept, "notes-6-ee.txt", "notes-8-cc.json", "notes-x-dd.json"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(tmp.path()), left);
    EXPECT_EQ(read_all(tmp / kept), copy_record(seven.envelope, notes));

    // The next lookup answers from the copy without asking any source.
    const int asked = one.requests_for("/u/notes.json") + two.requests_for("/u/notes.json");
    const auto second = look_up();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(one.requests_for("/u/notes.json") + two.requests_for("/u/notes.json"), asked);
}

TEST_F(NotesLookup, MissingEverywhereIsNullOtherFailuresAreJoined) {
    const Channel seven = channel_of(7);
    set_latest(seven);
    const auto none = look_up();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    EXPECT_EQ(one.requests_for("/u/notes.json"), 1);
    EXPECT_EQ(two.requests_for("/u/notes.json"), 1);

    // A server error and notes of another channel: both reasons, in source order.
    one.route("/u/notes.json", Route::status_only(500));
    two.route("/u/notes.json", Route::ok(su::write_envelope(sign_object(notes_object(channel_of(6))))));
    const auto failed = look_up();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind(su::kNotesUnavailablePrefix, 0), 0u) << failed.error();
    const std::size_t http = failed.error().find("HTTP 500");
    const std::size_t binding = failed.error().find(std::string("; ") + su::kNotesBindingText);
    EXPECT_NE(http, std::string::npos) << failed.error();
    EXPECT_NE(binding, std::string::npos) << failed.error();
    EXPECT_LT(http, binding);

    // Bytes that are no envelope.
    one.route("/u/notes.json", Route::status_only(404));
    two.route("/u/notes.json", Route::ok("not json"));
    const auto garbage = look_up();
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), std::string(su::kNotesUnavailablePrefix) + su::kInvalidNotesEnvelopeText);
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(NotesLookup, WithoutACheckOnlyTheAcceptedChannelsCopy) {
    EXPECT_TRUE(look_up()->is_null());  // nothing accepted

    const Channel seven = channel_of(7);
    const su::Envelope notes = sign_object(notes_object(seven));
    state.accepted = su::VerifiedChannel{seven.envelope, seven.manifest};
    EXPECT_TRUE(look_up()->is_null());  // no copy yet, and nothing is fetched
    two.route("/u/notes.json", Route::ok(su::write_envelope(notes)));

    // A damaged copy and one kept under another channel are passed over; the good one is found
    // even after the channel expired.
    const Channel other = channel_of(7, kNow - 100);
    write_all(tmp / "notes-7-00.json", "{\"channel\":");
    write_all(tmp / "notes-7-01.json", copy_record(other.envelope, sign_object(notes_object(other))));
    const auto none = look_up();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    write_all(tmp / su::notes_copy_name(7, notes), copy_record(seven.envelope, notes));
    const auto found = look_up(seven.manifest.expires + 1000);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["sequence"], 7);
    EXPECT_EQ(one.requests().size() + two.requests().size(), 0u);
}

TEST_F(NotesLookup, RunsAsAnUpdateTask) {
    const Channel seven = channel_of(7, su::unix_now_secs());
    const su::Envelope notes = sign_object(notes_object(seven));
    two.route("/u/notes.json", Route::ok(su::write_envelope(notes)));
    state.latest = su::VerifiedChannel{seven.envelope, seven.manifest};
    su::Service service(state, {two.base_url() + "u/"});

    const auto r = su::run_update_task(service, su::kNotesBudgetSecs, [&](su::ServiceState& copy) {
        return su::look_up_release_notes(copy, service.builtin_sources(), setup, su::unix_now_secs());
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["scope"], "notes");
    EXPECT_TRUE(fs::exists(tmp / su::notes_copy_name(7, notes)));
}
