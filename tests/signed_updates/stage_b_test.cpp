/*
 * Checks Stage B trust from the bottom up: the keyset record and its canonical JSON, the RSA key
 * form and eFuse digest, the keyset check, the embedded pins and profiles, and the rules tying a
 * target's identity to a keyset. A shared KeysetMaker produces signed keysets; a test alters one,
 * pins it if it should get past the pin, and compares the first error. check_keyset goes through
 * role isolation, pin, key form, eFuse digest and signatures in that order. Most tests pass in
 * their own VerifiedKeysets, because a digest remembered there skips the costly steps. One test
 * adds to the process-wide pin list, and another allows for that.
 */
#include "signed_updates/stage_b.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "signed_updates/stage_b_material.h"
#include "support/signed_updates/keyset_maker.h"
#include "support/signed_updates/stage_b_test_pins.h"

namespace signed_updates {
namespace {

using testing::KeysetMaker;

// Key generation is the slow part: one maker for the whole program.
const KeysetMaker& maker() {
    // Built on the first call, and initialised once even if several threads arrive together.
    static const KeysetMaker m;
    return m;
}

// A pin is the digest of the full form, signatures included, so a keyset changed in any field
// needs a new pin to get past that step.
StageBPins pins_of(const Keyset& k) { return StageBPins{{keyset_digest(k)}}; }

// Cuts the parser's position from an error text. If there is none, find returns npos and the whole
// text is kept.
std::string without_position(const std::string& text) { return text.substr(0, text.find(" at line ")); }

// Flips the last hex digit of a hex text (stays lower-case hex).
std::string flip_last(std::string hex) {
    // The result differs from the input in each case: a final 0 becomes 1, and any other digit
    // becomes 0. The text must not be empty.
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
}

// Indexes follow the embedded order: 0 and 1 are layout 5, 2 and 3 are layout 7, 4 is layout 9 and
// 5 is layout 10. An index out of range throws.
const nlohmann::json& profile(std::size_t i) { return identity_profiles().at(i); }
std::string nvs_of(std::size_t i) { return profile(i).at("nvs_identity").get<std::string>(); }
std::string storage_of(std::size_t i) { return profile(i).at("storage_id").get<std::string>(); }

// ---- the record ----

TEST(KeysetRecord, ReadsBothFormsAndRefusesAnyOtherShape) {
    const Keyset k = maker().make();
    const std::string object = write_keyset(k).dump();
    // The view picks the overload that parses text. A std::string could convert to a JSON value as
    // well.
    const auto from_object = read_keyset(std::string_view(object));
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(*from_object, k);

    const nlohmann::ordered_json written = write_keyset(k);
    nlohmann::json array = nlohmann::json::array();
    // The array form has no names, so values must stand in the order the fields are written. Each
    // goes through text because ordered_json and json are different types.
    for (const auto& [key, value] : written.items()) array.push_back(nlohmann::json::parse(value.dump()));
    const auto from_array = read_keyset(array);
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, k);

    EXPECT_EQ(write_keyset(std::nullopt), nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    // This order is also the position of each value in the array form, so moving a field would
    // change the meaning of stored arrays.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "keyset_id", "test_only", "sb_der", "ota_der",
                                              "sb_efuse_digest", "sb_signature", "ota_signature"}));

    // The last five fields are the same throughout, so each case shows just the part that is
    // wrong.
    const std::string tail = R"("sb_der":"a","ota_der":"b","sb_efuse_digest":"c","sb_signature":"d","ota_signature":"e")";
    // The duplicate has to be caught while the text is being read, since a parsed JSON object
    // keeps one value per key. The array case has seven values, one short of the eight fields.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"schema":"s","keyset_id":"i","test_only":false,)" + tail + R"(,"extra":1})",
         "unknown field `extra`, expected one of `schema`, `keyset_id`, `test_only`, `sb_der`, `ota_der`, "
         "`sb_efuse_digest`, `sb_signature`, `ota_signature`"},
        {R"({"schema":"s","schema":"s","keyset_id":"i","test_only":false,)" + tail + "}", "duplicate field `schema`"},
        {R"({"schema":"s","test_only":false,)" + tail + "}", "missing field `keyset_id`"},
        {R"({"schema":"s","keyset_id":"i","test_only":0,)" + tail + "}", "invalid type: integer `0`, expected a boolean"},
        {R"(["s","i",false,"a","b","c","d"])", "invalid length 7, expected struct Keyset with 8 elements"},
        {R"("keyset")", "invalid type: string \"keyset\", expected struct Keyset"},
    };
    for (const auto& [text, error] : refused) {
        const auto read = read_keyset(std::string_view(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(without_position(read.error()), error) << text;
    }
}

TEST(KeysetRecord, CanonicalFormsAreCompactSortedAndTheSignedFormDropsBothSignatures) {
    // The id holds a quote, a backslash and a newline, so the expected texts fix how each is
    // escaped.
    const Keyset k{"TOVREN-SHW-KEYSET-1", "id\"\\\n", true, "aa", "bb", "cc", "dd", "ee"};
    EXPECT_EQ(canonical_keyset_json(k, KeysetForm::Full),
              R"({"keyset_id":"id\"\\\n","ota_der":"bb","ota_signature":"ee","sb_der":"aa","sb_efuse_digest":"cc",)"
              R"("sb_signature":"dd","schema":"TOVREN-SHW-KEYSET-1","test_only":true})");
    // The signatures can't cover themselves, so the signed form leaves both out. The other fields,
    // test_only included, are covered.
    EXPECT_EQ(canonical_keyset_json(k, KeysetForm::Signed),
              R"({"keyset_id":"id\"\\\n","ota_der":"bb","sb_der":"aa","sb_efuse_digest":"cc",)"
              R"("schema":"TOVREN-SHW-KEYSET-1","test_only":true})");
    // Compared with a separate implementation in the test support, so a slip shared by the code
    // and the literal above would still show.
    EXPECT_EQ(canonical_keyset_json(k, KeysetForm::Signed), testing::reference_signed_form(k));
    EXPECT_EQ(keyset_digest(k), common::sha256_hex(canonical_keyset_json(k, KeysetForm::Full)));

    const std::string message = keyset_signed_message(k);
    // 21 is the 20-byte label plus one zero byte, which marks where the label ends and the JSON
    // begins.
    ASSERT_EQ(message.size(), 21 + canonical_keyset_json(k, KeysetForm::Signed).size());
    EXPECT_EQ(message.substr(0, 20), stage_b_material::kKeysetLabel);
    EXPECT_EQ(message[20], '\0');
    EXPECT_EQ(message.substr(21), canonical_keyset_json(k, KeysetForm::Signed));
}

// ---- key form and eFuse digest ----

TEST(StageBKey, OnlyThe422ByteRsa3072FormWithExponent65537Parses) {
    const std::string good = maker().sb_der_hex();
    // 422 bytes at two hex digits each.
    ASSERT_EQ(good.size(), 844u);
    const auto parsed = parse_stage_b_key(good);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(common::encode_hex(*parsed), good);

    // Replaces one byte by its index, which is two digits in the text: byte 33 is characters 66
    // and 67.
    const auto with_byte = [&](std::size_t at, std::string_view two) {
        std::string hex = good;
        hex.replace(2 * at, 2, two);
        return hex;
    };
    std::string upper = good;
    // Puts one upper-case digit in, whatever the key holds there: a letter becomes A and a decimal
    // digit becomes B. The text stays valid hex, so its case is the fault.
    upper[80] = upper[80] >= 'a' ? 'A' : 'B';
    // Two errors are told apart: text that is not lower-case hex of even length, and bytes that
    // decode but have the wrong form. For exponent 3, 834 digits are 417 bytes and the new tail
    // adds 5, so the length is still 422 and just the exponent is wrong. Byte 33 is the top byte
    // of the modulus, and 7f clears its highest bit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {good.substr(0, 842), "Stage B RSA3072 DER"},                  // 421 bytes
        {good + "00", "Stage B RSA3072 DER"},                          // 423 bytes
        {with_byte(33, "7f"), "Stage B RSA3072 DER"},                  // modulus below 2^3071
        {good.substr(0, 834) + "0203000003", "Stage B RSA3072 DER"},   // exponent 3
        {with_byte(0, "31"), "Stage B RSA3072 DER"},                   // not the DER head
        {with_byte(32, "01"), "Stage B RSA3072 DER"},
        {upper, "签名编码无效"},
        {good.substr(0, 843), "签名编码无效"},
    };
    for (const auto& [hex, error] : cases) {
        const auto key = parse_stage_b_key(hex);
        ASSERT_FALSE(key) << hex.size();
        EXPECT_EQ(key.error(), error) << hex.size();
    }
}

TEST(StageBKey, TheEfuseDigestAgreesWithThePlainDoublingComputation) {
    // Besides the maker's two keys, a newly generated one is tried, so agreement doesn't rest on
    // fixed input.
    for (const std::string& hex : {maker().sb_der_hex(), maker().ota_der_hex(), testing::fresh_rsa3072_der_hex()}) {
        const auto key = parse_stage_b_key(hex);
        ASSERT_TRUE(key);
        const std::string digest = secure_boot_key_digest(std::span<const std::uint8_t, kStageBKeyBytes>(key->data(), 422));
        EXPECT_EQ(digest, testing::reference_efuse_digest(*key));
        EXPECT_TRUE(common::is_nonzero_sha256_hex(digest));
    }
}

// ---- the keyset check ----

struct KeysetCase {
    std::string name;
    // Takes the keyset by value and returns the altered copy, so the good one stays intact for the
    // next case.
    std::function<Keyset(Keyset)> change;
    // The text of the first step that fails. Some cases break two rules to show which is checked
    // first.
    std::string error;
    bool repin = true;  // pin the changed keyset, so the case reaches the steps after the pin
};

TEST(KeysetCheck, EveryFieldOutOfItsRuleGivesItsTextInCheckOrder) {
    const Keyset good = maker().make();
    const std::string stage_a(stage_a_key_hex());
    const std::string upper_efuse = [&] {
        std::string d = good.sb_efuse_digest;
        for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return d;
    }();
    // A digest made of decimal digits alone would have no upper-case form, and the cases using it
    // would then change nothing.
    ASSERT_NE(upper_efuse, good.sb_efuse_digest);

    // Cases that break two rules fix the order: with a short sb key and an ota key of "zz", the sb
    // key's form error must answer, not the hex error. A signature cut to 766 digits is 383 bytes,
    // one short of the 384 that RSA-3072 gives. The resign cases sign again with the given salt
    // lengths, sb first and ota second, so each signature's salt is checked by itself.
    const std::vector<KeysetCase> cases = {
        // Role isolation comes first, even before the pin.
        {"other schema", [](Keyset k) { k.schema = "TOVREN-SHW-KEYSET-2"; return k; }, kRoleIsolationText, false},
        {"test only", [](Keyset k) { k.test_only = true; return k; }, kRoleIsolationText, false},
        {"35-byte id", [](Keyset k) { k.keyset_id.pop_back(); return k; }, kRoleIsolationText, false},
        {"37-byte id", [](Keyset k) { k.keyset_id += "0"; return k; }, kRoleIsolationText, false},
        {"same key twice", [](Keyset k) { k.ota_der = k.sb_der; return k; }, kRoleIsolationText, false},
        {"Stage A key as sb", [&](Keyset k) { k.sb_der = stage_a; return k; }, kRoleIsolationText, false},
        {"Stage A key as ota", [&](Keyset k) { k.ota_der = stage_a; return k; }, kRoleIsolationText, false},
        {"isolation before pin", [](Keyset k) { k.test_only = true; return k; }, kRoleIsolationText, true},
        // Any change makes another digest: refused on the pin.
        {"signature byte", [](Keyset k) { k.sb_signature = flip_last(k.sb_signature); return k; }, kNotPinnedText, false},
        {"efuse upper case unpinned", [&](Keyset k) { k.sb_efuse_digest = upper_efuse; return k; }, kNotPinnedText, false},
        // Pinned, so the key, digest and signature steps answer.
        {"sb key 421 bytes", [](Keyset k) { k.sb_der.resize(842); return k; }, kKeyFormText},
        {"ota key exponent 3",
         [](Keyset k) { k.ota_der = k.ota_der.substr(0, 834) + "0203000003"; return k; }, kKeyFormText},
        {"sb key upper-case hex", [](Keyset k) { k.sb_der[100] = 'F'; return k; }, "签名编码无效"},
        {"sb key before ota key",
         [](Keyset k) { k.sb_der.resize(842); k.ota_der = "zz"; return k; }, kKeyFormText},
        {"key before efuse", [](Keyset k) { k.ota_der.resize(842); k.sb_efuse_digest = ""; return k; }, kKeyFormText},
        {"efuse upper case", [&](Keyset k) { k.sb_efuse_digest = upper_efuse; return k; }, kEfuseDigestText},
        {"efuse of the ota key",
         [](Keyset k) {
             // A well-formed digest of the wrong key: it has to match sb_der, not just look like a
             // digest.
             const auto ota = common::decode_hex(k.ota_der);
             k.sb_efuse_digest = testing::reference_efuse_digest(*ota);
             return k;
         },
         kEfuseDigestText},
        {"efuse before signature",
         [](Keyset k) { k.sb_efuse_digest = flip_last(k.sb_efuse_digest); k.sb_signature = "x"; return k; },
         kEfuseDigestText},
        {"sb signature not hex", [](Keyset k) { k.sb_signature[0] = 'G'; return k; }, "签名编码无效"},
        {"sb signature byte", [](Keyset k) { k.sb_signature = flip_last(k.sb_signature); return k; }, kKeysetSignatureText},
        {"ota signature byte", [](Keyset k) { k.ota_signature = flip_last(k.ota_signature); return k; }, kKeysetSignatureText},
        {"ota signature short", [](Keyset k) { k.ota_signature.resize(766); return k; }, kKeysetSignatureText},
        {"signatures swapped", [](Keyset k) { std::swap(k.sb_signature, k.ota_signature); return k; }, kKeysetSignatureText},
        {"signed then renamed", [](Keyset k) { k.keyset_id[0] = k.keyset_id[0] == 'a' ? 'b' : 'a'; return k; },
         kKeysetSignatureText},
        {"both salts 20", [](Keyset k) { return maker().resign(k, 20, 20); }, kKeysetSignatureText},
        {"ota salt 20", [](Keyset k) { return maker().resign(k, 32, 20); }, kKeysetSignatureText},
        {"sb salt 0", [](Keyset k) { return maker().resign(k, 0, 32); }, kKeysetSignatureText},
    };
    for (const KeysetCase& c : cases) {
        const Keyset bad = c.change(good);
        // A new set for each case, so the count below belongs to this check alone.
        VerifiedKeysets verified;
        // Pinning the good keyset leaves the changed one unlisted, so the pin step refuses it.
        // Pinning the changed one lets it through to the later steps.
        const StageBPins pins = c.repin ? pins_of(bad) : pins_of(good);
        const common::Status status = check_keyset(bad, pins, verified);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error(), c.error) << c.name;
        // A refused keyset must not be remembered, or the next check would accept it on its
        // digest.
        EXPECT_FALSE(verified.contains(keyset_digest(bad))) << c.name;
        // Refusals up to and including the pin never reach the key and RSA work.
        const bool before_rsa = c.error == kRoleIsolationText || c.error == kNotPinnedText;
        // The count is already 1 when the key form fails, so it counts checks that got past the
        // pin, not checks that succeeded.
        EXPECT_EQ(verified.full_checks(), before_rsa ? 0u : 1u) << c.name;
    }

    // The unaltered keyset passes, so the refusals above come from the changes and not from the
    // maker's output.
    VerifiedKeysets verified;
    const common::Status ok = check_keyset(good, pins_of(good), verified);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(verified.contains(keyset_digest(good)));
}

TEST(KeysetCheck, ASaltOf20IsRefusedThoughTheDefaultVerifierWouldAcceptIt) {
    // The second argument is the salt length used for signing. The keyset is pinned below, so the
    // salt is what gets it refused.
    const Keyset salted = maker().make("11111111-2222-3333-4444-555555555555", 20);
    VerifiedKeysets verified;
    const common::Status status = check_keyset(salted, pins_of(salted), verified);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kKeysetSignatureText);
    // One full check shows that the refusal came after the pin step.
    EXPECT_EQ(verified.full_checks(), 1u);
}

TEST(KeysetCheck, AVerifiedKeysetIsAcceptedOnItsDigestUntilTheProcessStartsAgain) {
    const Keyset k = maker().make("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
    const StageBPins pins = pins_of(k);
    VerifiedKeysets run;
    ASSERT_TRUE(check_keyset(k, pins, run));
    ASSERT_TRUE(check_keyset(k, pins, run));
    // The second call found the digest in the set and skipped the key and signature work.
    EXPECT_EQ(run.full_checks(), 1u);
    // Still pinned-checked on the fast path: another pin list refuses it.
    const common::Status unpinned = check_keyset(k, StageBPins{{std::string(64, 'a')}}, run);
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error(), kNotPinnedText);

    VerifiedKeysets next_run;  // a new start begins with an empty set
    ASSERT_TRUE(check_keyset(k, pins, next_run));
    // The same keyset and pins need the full check again, because the remembered digests belong to
    // the set.
    EXPECT_EQ(next_run.full_checks(), 1u);
}

TEST(KeysetCheck, ConcurrentChecksOfOneKeysetAllPass) {
    const Keyset k = maker().make("99999999-8888-7777-6666-555555555555");
    const StageBPins pins = pins_of(k);
    VerifiedKeysets verified;
    // One int per thread, so each writes its own memory. A vector<bool> packs its elements into
    // shared words, and these writes would race.
    std::vector<int> passed(4, 0);
    std::vector<std::thread> threads;
    // The reference p names one element of passed, which must not be resized while the threads
    // run.
    for (int& p : passed) threads.emplace_back([&] { p = check_keyset(k, pins, verified) ? 1 : 0; });
    // The results may be read once every thread has been joined.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(passed, std::vector<int>(4, 1));
    EXPECT_TRUE(verified.contains(keyset_digest(k)));
    // No exact number is expected: several threads may begin a full check before the first has
    // recorded the digest.
    EXPECT_GE(verified.full_checks(), 1u);
}

// ---- embedded material ----

TEST(StageBMaterial, PinsProfilesAndStageAKeyReadFromTheSettings) {
    const StageBPins settings_pins = load_stage_b_pins(stage_b_material::kPinsJson);
    ASSERT_EQ(settings_pins.digests.size(), 1u);
    // Looks for each pin instead of comparing the lists, because another test in this program adds
    // a pin of its own to the built-in list.
    for (const std::string& pin : settings_pins.digests) {
        EXPECT_NE(std::find(builtin_stage_b_pins().digests.begin(), builtin_stage_b_pins().digests.end(), pin),
                  builtin_stage_b_pins().digests.end());
    }

    // The Stage A key has the same 422-byte form, so the Stage B parser reads it too. Its
    // certificate digest is the SHA-256 of those bytes.
    const auto stage_a = parse_stage_b_key(stage_a_key_hex());
    ASSERT_TRUE(stage_a) << stage_a.error();
    EXPECT_EQ(stage_a_certificate_sha256(), common::sha256_hex(*stage_a));

    ASSERT_EQ(identity_profiles().size(), 6u);
    std::vector<std::uint64_t> layouts;
    for (const nlohmann::json& p : identity_profiles()) layouts.push_back(p.at("usb_layout").get<std::uint64_t>());
    // The index helpers and the layout tests rely on this order.
    EXPECT_EQ(layouts, (std::vector<std::uint64_t>{5, 5, 7, 7, 9, 10}));
    EXPECT_EQ(stage_b_nvs_identity(9), nvs_of(4));
    EXPECT_EQ(stage_b_nvs_identity(10), nvs_of(5));
    // Layout 7 belongs to Stage A, so it has no Stage B identity and answers with an empty text.
    EXPECT_EQ(stage_b_nvs_identity(7), "");
}

TEST(StageBMaterial, AMalformedPinListIsABrokenBuild) {
    const std::string digest(64, 'a');
    // In turn: upper-case digits, 63 digits, a bare string in place of a list, a number in the
    // list, and a trailing comma.
    for (const std::string& text : {std::string("[\"") + std::string(64, 'A') + "\"]", "[\"" + digest.substr(1) + "\"]",
                                    "\"" + digest + "\"", std::string("[1]"), "[\"" + digest + "\",]"}) {
        // The inner handler checks the message and throws again, so that EXPECT_THROW can still
        // check the type.
        EXPECT_THROW(
            {
                try {
                    load_stage_b_pins(text);
                } catch (const std::logic_error& e) {
                    EXPECT_STREQ(e.what(), "Invalid embedded Stage B pins");
                    throw;
                }
            },
            std::logic_error)
            << text;
    }
    // An empty list is well formed. It pins nothing, so a keyset checked against it is refused.
    EXPECT_EQ(load_stage_b_pins("[]").digests.size(), 0u);
    EXPECT_EQ(load_stage_b_pins("[\"" + digest + "\"]").digests, std::vector<std::string>{digest});
}

TEST(StageBMaterial, ATestProgramMayPinItsOwnKeysetInTheBuiltInPins) {
    const Keyset k = maker().make("12121212-3434-5656-7878-909090909090");
    // Called without a set, the check uses the process-wide one, which is why the digest is looked
    // up in verified_keysets() at the end.
    const common::Status before = check_keyset(k, builtin_stage_b_pins());
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), kNotPinnedText);
    // The pin stays for the rest of the process, so this keyset has an id that no other test uses.
    testing::pin_builtin_keyset(keyset_digest(k));
    const common::Status after = check_keyset(k, builtin_stage_b_pins());
    EXPECT_TRUE(after) << after.error();
    EXPECT_TRUE(verified_keysets().contains(keyset_digest(k)));
}

// ---- layouts and storage ids ----

TEST(LayoutStorageIds, PinnedPerLayoutWithASecondIdForLayout7) {
    // Pairs each layout with the index of its first profile, whose storage id is the one the
    // lookup must return.
    const std::vector<std::pair<std::uint64_t, std::size_t>> first_profile = {{5, 0}, {7, 2}, {9, 4}, {10, 5}};
    for (const auto& [layout, index] : first_profile) {
        const auto id = pinned_layout_storage_id(layout);
        ASSERT_TRUE(id) << layout;
        EXPECT_EQ(common::encode_hex(*id), storage_of(index)) << layout;
        const auto pinned = is_pinned_storage_id(static_cast<std::uint8_t>(layout), *id);
        ASSERT_TRUE(pinned);
        EXPECT_TRUE(*pinned) << layout;
    }
    // Layout 5 also has two profiles, but they share one storage id, so it has no second id to
    // accept.
    EXPECT_EQ(storage_of(0), storage_of(1));

    const auto second7 = *common::decode_hex(storage_of(3));
    ASSERT_NE(storage_of(2), storage_of(3));
    EXPECT_TRUE(*is_pinned_storage_id(7, second7));
    EXPECT_FALSE(*is_pinned_storage_id(5, second7));  // only layout 7 has a second id
    // An id pinned for layout 10 doesn't count for layout 9.
    EXPECT_FALSE(*is_pinned_storage_id(9, *common::decode_hex(storage_of(5))));
    EXPECT_FALSE(*is_pinned_storage_id(7, std::vector<std::uint8_t>(32, 0)));
    // One byte short: a matching prefix is not enough.
    EXPECT_FALSE(*is_pinned_storage_id(7, std::vector<std::uint8_t>(second7.begin(), second7.end() - 1)));

    // 261 is 256 + 5, so cutting it to eight bits would turn it into layout 5. It must be refused
    // on its whole value.
    for (const std::uint64_t layout : {0ull, 6ull, 8ull, 11ull, 261ull}) {
        const auto id = pinned_layout_storage_id(layout);
        ASSERT_FALSE(id) << layout;
        EXPECT_EQ(id.error(), "仅支持 layout 5 / 7");
    }
    const auto unknown = is_pinned_storage_id(6, second7);
    // An unsupported layout is an error, not a plain "no", so a caller can tell it from an id that
    // isn't pinned.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "仅支持 layout 5 / 7");
}

// ---- the identity rules ----

struct IdentityCase {
    std::string name;
    std::uint64_t layout;
    std::string nvs_identity;
    // This and the two optionals below become null pointers in TargetIdentity when they are empty.
    std::optional<std::string> family;
    std::optional<Keyset> keyset;
    std::optional<nlohmann::json> build;
    std::string error;  // empty: accepted
};

// Several cases break more than one rule, so the expected text shows which one answers first.
// "unknown identity first" pairs layout 5 with an identity of layout 7 and also carries a wrong
// build, a family and a keyset, yet the profile error is expected.
TEST(TargetIdentity, ProfileThenBuildThenTheStageRulesThenTheKeyset) {
    const Keyset k = maker().make("cafecafe-0000-1111-2222-333344445555");
    const StageBPins pins = pins_of(k);
    const Keyset unpinned = maker().make("cafecafe-0000-1111-2222-333344446666");
    const std::string stage_b = "stage-b";

    const auto build_of = [](std::uint64_t layout, std::string nvs, const Keyset* keyset) {
        // Asks the code for the profile of a valid identity, so the result is a build that matches
        // until a case alters it. The keyset matters for layout 9, whose certificate digest is
        // taken from it.
        TargetIdentity t{layout, nvs, nullptr, keyset, nullptr};
        return *profile_for_identity(t);
    };
    nlohmann::json build5 = build_of(5, nvs_of(1), nullptr);
    nlohmann::json build5_float = build5;
    build5_float["usb_layout"] = 5.0;  // numbers compare by value
    nlohmann::json build5_other_cert = build5;
    build5_other_cert["certificate_sha256"] = std::string(64, '0');
    nlohmann::json build9 = build_of(9, nvs_of(4), &k);
    nlohmann::json build9_stage_a_cert = build9;
    // A genuine digest, but of the other stage's trust: a layout 9 build has to carry the digest
    // of its keyset.
    build9_stage_a_cert["certificate_sha256"] = stage_a_certificate_sha256();

    const std::vector<IdentityCase> cases = {
        {"layout 5 first profile", 5, nvs_of(0), {}, {}, {}, ""},
        {"layout 5 second profile", 5, nvs_of(1), {}, {}, build5, ""},
        {"build with float layout", 5, nvs_of(1), {}, {}, build5_float, ""},
        {"layout 7 second profile", 7, nvs_of(3), {}, {}, {}, ""},
        {"unknown identity first", 5, nvs_of(2), stage_b, k, build5_other_cert, kUnknownProfileText},
        {"layout 10 with layout 9 identity", 10, nvs_of(4), stage_b, k, {}, kUnknownProfileText},
        {"layout 6", 6, nvs_of(0), {}, {}, {}, kUnknownProfileText},
        {"upper-case identity", 5, [] { std::string s = nvs_of(0); s[0] = 'A'; return s; }(),
         {}, {}, {}, kUnknownProfileText},
        {"build before stage rules", 5, nvs_of(1), stage_b, {}, build5_other_cert, kBuildMismatchText},
        {"build missing a member", 5, nvs_of(1), {}, {}, [&] { auto b = build5; b.erase("issuer_family"); return b; }(),
         kBuildMismatchText},
        {"layout 5 with keyset", 5, nvs_of(0), {}, k, {}, kStageAFixedText},
        {"layout 7 with family", 7, nvs_of(2), stage_b, {}, {}, kStageAFixedText},
        {"layout 9 without family", 9, nvs_of(4), {}, k, {}, kStageBIdentityText},
        {"layout 9 other family", 9, nvs_of(4), std::string("stage-a"), k, {}, kStageBIdentityText},
        {"layout 9 without keyset", 9, nvs_of(4), stage_b, {}, {}, kMissingKeysetText},
        {"layout 9 build of Stage A digest", 9, nvs_of(4), stage_b, k, build9_stage_a_cert, kBuildMismatchText},
        {"layout 9 unpinned keyset", 9, nvs_of(4), stage_b, unpinned, {}, kNotPinnedText},
        {"layout 9 pinned keyset", 9, nvs_of(4), stage_b, k, build9, ""},
        {"layout 10 pinned keyset", 10, nvs_of(5), stage_b, k, {}, ""},
    };
    for (const IdentityCase& c : cases) {
        // The pointers refer to members of the case, which outlives the check. An empty optional
        // is passed as null.
        TargetIdentity t{c.layout, c.nvs_identity, c.family ? &*c.family : nullptr, c.keyset ? &*c.keyset : nullptr,
                         c.build ? &*c.build : nullptr};
        // With a new set, acceptance of one layout 9 or 10 case can't carry over to another that
        // uses the same keyset.
        VerifiedKeysets verified;
        const common::Status status = check_identity(t, pins, verified);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.name << ": " << status.error();
        } else {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error(), c.error) << c.name;
        }
    }
}

TEST(TargetIdentity, TheProfileCarriesTheCertificateDigestOfItsTrust) {
    const Keyset k = maker().make();
    // Family, keyset and build are left out, as layout 7 takes its trust from the fixed Stage A
    // key.
    const auto stage_a = profile_for_identity(TargetIdentity{7, nvs_of(3)});
    ASSERT_TRUE(stage_a);
    nlohmann::json expected = profile(3);
    // The embedded profile supplies the other members, and the certificate digest is filled in
    // from the trust in force.
    expected["certificate_sha256"] = stage_a_certificate_sha256();
    EXPECT_EQ(*stage_a, expected);

    const std::string family = "stage-b";
    const auto stage_b = profile_for_identity(TargetIdentity{10, nvs_of(5), &family, &k});
    ASSERT_TRUE(stage_b);
    // For Stage B the digest is that of the whole keyset, the same value that gets pinned, so a
    // build made for one keyset doesn't match another.
    EXPECT_EQ(stage_b->at("certificate_sha256"), keyset_digest(k));
    EXPECT_EQ(stage_b->at("issuer_family"), profile(5).at("issuer_family"));

    // Both halves exist, but in different profiles: identity 5 belongs to layout 10, so layout 9
    // finds no match.
    const auto none = profile_for_identity(TargetIdentity{9, nvs_of(5)});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Unknown HMAC/NVS/storage family");
}

}  // namespace
}  // namespace signed_updates
