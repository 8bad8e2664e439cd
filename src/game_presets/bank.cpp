/*
 * Checks full configuration blocks and the JSON preset banks that store them, then fits a chosen
 * preset to a receiver. A bank's text goes through validate_preset_bank, which checks the items
 * one by one and runs a stored full block through check_full_block. find_full_preset repeats that
 * check at lookup, and extend_preset_block checks the merged block once more. No state is kept
 * between calls. The bank and preset functions answer a failure with a refusal text, and the first
 * failing check decides which one.
 */
#include "game_presets/bank.h"

#include <algorithm>
#include <unordered_set>

#include "common/json.h"
#include "common/utf8.h"

namespace game_presets {
namespace {

using Json = nlohmann::json;
using Bytes = std::span<const std::uint8_t>;

// Minimum and maximum of the 28 custom algorithm parameters, by parameter number.
constexpr std::array<std::array<std::uint8_t, 2>, 28> kCustomParamLimits{{
    {0, 200}, {0, 200}, {0, 64}, {0, 64}, {50, 200}, {50, 200}, {0, 42},
    {0, 84},  {0, 42},  {0, 84}, {0, 1},  {0, 1},    {1, 128},  {0, 100},
    {1, 12},  {1, 16},  {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100},
    {0, 1},   {0, 100}, {1, 84},  {0, 1},   {1, 32},  {0, 200}, {1, 42},
}};
constexpr std::array<std::uint8_t, 4> kBleCodes{2, 3, 4, 6};
constexpr unsigned kTuningMax = 200;
constexpr unsigned kPeriodMin = 60, kPeriodMax = 210, kPeriodStep = 10;
constexpr unsigned kDepthMax = 100, kDepthStep = 10;
constexpr unsigned kDeadzoneFlagsMax = 3, kInnerMax = 50, kOuterMin = 55, kOuterMax = 100;
constexpr unsigned kModeMaskMax = 7, kPercentMax = 100, kVirtualMaskMax = 3;

// The automation block (turbo and macros).
namespace automation {
constexpr std::uint8_t kVersion = 1;
constexpr unsigned kTurboRateMin = 1, kTurboRateMax = 30, kTurboModeMax = 1;
constexpr std::uint32_t kSourceMask = (1u << 21) - 1;
// The four macros start after an 8-byte head: 8 + 4 * 228 = 920, which must stay equal to
// at::kAutomationBytes.
constexpr std::size_t kMacros = 4, kMacroOffset = 8, kMacroBytes = 228;
constexpr unsigned kSources = 21;  // source numbers 0..20
constexpr std::uint8_t kNoTrigger = 255;
constexpr unsigned kMacroModeMax = 2, kMaxSteps = 32, kNameBytes = 96;
constexpr std::size_t kNameOffset = 4, kStepsOffset = 100, kStepBytes = 4;
constexpr std::uint8_t kButtonStep = 0, kWaitStep = 1, kWaitSource = 255;
constexpr unsigned kMinStepMs = 10, kMaxStepMs = 10000;
}  // namespace automation

bool is_size(std::size_t n) { return std::find(kBlockSizes.begin(), kBlockSizes.end(), n) != kBlockSizes.end(); }
bool is_ble_code(std::uint8_t c) { return std::find(kBleCodes.begin(), kBleCodes.end(), c) != kBleCodes.end(); }

// Inner values end at 50 and outer values start at 55, so an inner value can't reach its outer one
// and the pair needs no comparison.
bool deadzone_ok(unsigned flags, unsigned li, unsigned lo, unsigned ri, unsigned ro) {
    return flags <= kDeadzoneFlagsMax && li <= kInnerMax && lo >= kOuterMin && lo <= kOuterMax && ri <= kInnerMax &&
           ro >= kOuterMin && ro <= kOuterMax;
}

// Expects at::kAutomationBytes bytes and reads them without a length test; check_full_block cuts
// the span after it has checked the block's size.
bool automation_ok(Bytes a) {
    using namespace automation;
    if (a[0] != kVersion || a[1] < kTurboRateMin || a[1] > kTurboRateMax || a[2] > kTurboModeMax || a[3] != 0)
        return false;
    // Little-endian. The top byte is widened before the shift, since a value of 128 or more
    // shifted by 24 would not fit a signed int.
    const std::uint32_t mask = a[4] | (a[5] << 8) | (a[6] << 16) | (static_cast<std::uint32_t>(a[7]) << 24);
    if ((mask & ~kSourceMask) != 0) return false;
    std::array<bool, kSources> used{};
    for (std::size_t m = 0; m < kMacros; ++m) {
        const Bytes macro = a.subspan(kMacroOffset + kMacroBytes * m, kMacroBytes);
        const std::uint8_t trigger = macro[0], steps = macro[2], name_len = macro[3];
        if (trigger != kNoTrigger && trigger >= kSources) return false;
        if (macro[1] > kMacroModeMax || steps > kMaxSteps || name_len > kNameBytes) return false;
        // A trigger is taken only by a macro that has steps, so empty macros may name the same
        // trigger, while two filled ones may not.
        if (trigger != kNoTrigger && steps != 0) {
            if (used[trigger]) return false;
            used[trigger] = true;
        }
        // Name bytes past name_len must be zero: with a length of 10, bytes 14 to 99 are tested.
        for (std::size_t i = kNameOffset + name_len; i < kStepsOffset; ++i) {
            if (macro[i] != 0) return false;
        }
        // Runs over all 32 slots, not just the used ones, so that leftovers behind the last step
        // are refused too.
        for (std::size_t s = 0; s < kMaxSteps; ++s) {
            const Bytes step = macro.subspan(kStepsOffset + kStepBytes * s, kStepBytes);
            if (s >= steps) {
                if (std::any_of(step.begin(), step.end(), [](std::uint8_t b) { return b != 0; })) return false;
                continue;
            }
            // Low byte first: 0x10, 0x27 gives 16 + 39 * 256 = 10000, the longest time allowed.
            const unsigned ms = step[2] | (step[3] << 8);
            if (step[0] == kButtonStep) {
                if (step[1] >= kSources) return false;
            } else if (step[0] == kWaitStep) {
                if (step[1] != kWaitSource) return false;
            } else {
                return false;
            }
            if (ms < kMinStepMs || ms > kMaxStepMs) return false;
        }
    }
    return true;
}

// ---- bank values ----

bool integer_in(const Json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= max;
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;  // a negative zero
    return false;
}

std::uint64_t as_u64(const Json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0; }

// An array of exactly `count` integers each at most `max`, as numbers.
std::optional<std::vector<unsigned>> int_array(const Json* v, std::size_t count, unsigned max) {
    if (!v || !v->is_array() || v->size() != count) return std::nullopt;
    std::vector<unsigned> out;
    for (const Json& x : *v) {
        if (!integer_in(x, max)) return std::nullopt;
        out.push_back(static_cast<unsigned>(as_u64(x)));
    }
    return out;
}

const Json* member(const Json& obj, const char* key) {
    // Giving null for a non-object lets lookups be chained without testing the type first.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::size_t scalar_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character of three
        // bytes counts once.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool blank(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t len = 0;
        if (!common::utf8::is_white_space(common::utf8::decode(s, pos, len))) return false;
        pos += len;
    }
    return true;
}

// The item's full block when `data.full` is present: checked against the short fields.
// nullopt text = fine; otherwise the refusal.
std::optional<const char*> check_full_member(const Json& data, const std::vector<unsigned>& gains,
                                             const std::vector<unsigned>& mapping, const std::vector<unsigned>& dz,
                                             bool trigger) {
    const Json* full = member(data, "full");
    if (!full) return std::nullopt;
    if (!full->is_array()) return kFullInvalid;
    Block block;
    block.reserve(full->size());
    for (const Json& b : *full) {
        if (!integer_in(b, 255)) return kFullInvalid;
        block.push_back(static_cast<std::uint8_t>(as_u64(b)));
    }
    // This has to come before the comparisons below: it proves at least 69 bytes, and the loop
    // reads the first 31.
    if (!check_full_block(block)) return kFullParamsInvalid;
    std::vector<unsigned> shorts;
    // The block's head holds just the low byte of a gain: 300 is stored as 44, with 1 in the high
    // byte.
    for (unsigned g : gains) shorts.push_back(g & 0xFF);
    shorts.insert(shorts.end(), mapping.begin(), mapping.end());
    shorts.insert(shorts.end(), dz.begin(), dz.end());
    shorts.push_back(trigger ? 1 : 0);
    for (std::size_t i = 0; i < kShortFieldBytes; ++i) {
        if (block[i] != shorts[i]) return kFullParamsInvalid;
    }
    // Low bytes alone would let a gain of 300 match a block holding 44, so the full values are
    // compared as well. A block without high bytes can therefore match only gains up to 255.
    const auto effective = full_block_gains(block);
    for (std::size_t i = 0; i < 4; ++i) {
        if (effective[i] != gains[i]) return kFullParamsInvalid;
    }
    return std::nullopt;
}

std::optional<const char*> check_item(const Json& item, std::unordered_set<std::string>& ids,
                                      std::unordered_set<std::string>& names) {
    const Json* id = member(item, "id");
    if (!id || !id->is_string()) return kPresetIdInvalid;
    const auto& id_text = id->get_ref<const std::string&>();
    if (id_text.empty() || id_text.size() > kPresetIdMaxBytes) return kPresetIdInvalid;
    const Json* name = member(item, "name");
    if (!name || !name->is_string()) return kPresetNameInvalid;
    const auto& name_text = name->get_ref<const std::string&>();
    // The order matters: insert both tests and records, and || stops at the first failure. The
    // sets are shared by all items of the bank, so a repeat anywhere gives this refusal, as do
    // blank and overlong names.
    if (blank(name_text) || scalar_count(name_text) > kPresetNameMaxChars || !ids.insert(id_text).second ||
        !names.insert(name_text).second)
        return kPresetDuplicate;
    const Json* data = member(item, "data");
    // Used when data is missing; member() finds nothing in a null value, so the item fails with
    // kPresetDataInvalid.
    const Json kNone;
    const Json& d = data ? *data : kNone;
    // All four are first held to 360, the largest limit, and then to their own. A first gain of
    // 250 therefore gives kGainOverLimit, while 361 gives kPresetDataInvalid.
    auto gains = int_array(member(d, "gains"), 4, kGainLimits[3]);
    auto mapping = int_array(member(d, "mapping"), kMappingCount, kMappingMax);
    if (!gains || !mapping) return kPresetDataInvalid;
    for (std::size_t i = 0; i < 4; ++i) {
        if ((*gains)[i] > kGainLimits[i]) return kGainOverLimit;
    }
    auto dz = int_array(member(d, "deadzone"), kDeadzoneCount, 255);
    if (!dz || !deadzone_ok((*dz)[0], (*dz)[1], (*dz)[2], (*dz)[3], (*dz)[4])) return kDeadzoneInvalid;
    const Json* trigger = member(d, "trigger");
    if (!trigger || !trigger->is_boolean()) return kTriggerInvalid;
    return check_full_member(d, *gains, *mapping, *dz, trigger->get<bool>());
}

}  // namespace

std::array<std::uint16_t, 4> full_block_gains(Bytes block) {
    std::array<std::uint16_t, 4> g{};
    if (block.size() < 4) return g;
    for (std::size_t i = 0; i < 4; ++i) g[i] = block[at::kGains + i];
    // Example: a low byte of 104 and a high byte of 1 give 104 + 256 = 360.
    if (block.size() == kBlock998) {
        g[2] = static_cast<std::uint16_t>(g[2] + 256 * block[at::kHdGainHigh]);
        g[3] = static_cast<std::uint16_t>(g[3] + 256 * block[at::kTriggerGainHigh]);
    }
    return g;
}

// The length is settled first, because the later reads depend on it. The shorter forms return
// early, before positions they don't have.
bool check_full_block(Bytes b) {
    if (!is_size(b.size())) return false;
    const auto gains = full_block_gains(b);
    // In the 998-byte form this covers the high bytes too: with limits of 280 and 360, a high byte
    // of 2 makes at least 512 and fails.
    for (std::size_t i = 0; i < 4; ++i) {
        if (gains[i] > kGainLimits[i]) return false;
    }
    for (std::size_t i = 0; i < kMappingCount; ++i) {
        if (b[at::kMapping + i] > kMappingMax) return false;
    }
    const auto* dz = &b[at::kDeadzone];
    if (!deadzone_ok(dz[0], dz[1], dz[2], dz[3], dz[4])) return false;
    if (b[at::kTrigger] > 1 || b[at::kEnabledMask] > kModeMaskMax || b[at::kCustomMask] > kModeMaskMax ||
        b[at::kXboxLayout] > 1)
        return false;
    for (std::size_t n = 0; n < kCustomParamLimits.size(); ++n) {
        const auto v = b[at::kCustomParams + n];
        if (v < kCustomParamLimits[n][0] || v > kCustomParamLimits[n][1]) return false;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (b[at::kTuning + i] > kTuningMax) return false;
    }
    const auto period = b[at::kPeriod], depth = b[at::kDepth];
    if (period < kPeriodMin || period > kPeriodMax || period % kPeriodStep != 0) return false;
    if (depth > kDepthMax || depth % kDepthStep != 0) return false;
    if (b[at::kBypass] > 1 || !is_ble_code(b[at::kBleCode])) return false;
    if (b.size() == kShortBlock) return true;
    if (!automation_ok(b.subspan(at::kAutomation, at::kAutomationBytes))) return false;
    if (b[at::kTriggerFeedback] > 1 || b[at::kHdReserve] > kPercentMax) return false;
    if (b.size() == kBlock991) return true;
    // Reached by the 996- and 998-byte forms; the last two bytes of the longer one were already
    // checked through the gains.
    return b[at::kAudioFlag1] <= 1 && b[at::kAudioFlag2] <= 1 && b[at::kVirtualMask] <= kVirtualMaskMax &&
           b[at::kVirtualRamp1] <= kPercentMax && b[at::kVirtualRamp2] <= kPercentMax;
}

common::Expected<FullHeader> check_full_header(Bytes p) {
    constexpr std::size_t kFormat = 0, kMode = 2, kPages = 5, kSize = 6;
    if (p.size() < kSize + 2) return common::Unexpected(kHeaderUnsupported);
    const std::uint8_t format = p[kFormat];
    if (format != 1 && format != 2) return common::Unexpected(kHeaderUnsupported);
    // Format 1 has a one-byte size and leaves the next byte unread; format 2 uses both, low byte
    // first, as 991 and up don't fit one byte.
    const std::uint16_t size = format == 1 ? p[kSize] : static_cast<std::uint16_t>(p[kSize] | (p[kSize + 1] << 8));
    // Format 1 goes with the 69-byte block and no other, so a 69-byte block announced in format 2
    // is refused as well.
    if (!is_size(size) || (format == 1) != (size == kShortBlock) || p[kMode] >= kModeCount)
        return common::Unexpected(kHeaderUnsupported);
    // Rounds up: 69 bytes need 2 pages of 47, and 991, 996 and 998 bytes each need 22.
    const std::size_t pages = (size + kBlockPageBytes - 1) / kBlockPageBytes;
    if (p[kPages] != pages) return common::Unexpected(kHeaderUnsupported);
    return FullHeader{size, format, static_cast<std::uint8_t>(pages)};
}

common::Expected<Json> validate_preset_bank(std::string_view text) {
    using R = common::Expected<Json>;
    if (text.size() > kBankMaxBytes) return common::Unexpected(kBankTooLarge);
    auto parsed = common::json::read_value(text, {.max_bytes = kBankMaxBytes});
    if (!parsed) return common::Unexpected(parsed.error());
    const Json& bank = *parsed;
    const Json* items = member(bank, "items");
    if (!items || !items->is_array()) return common::Unexpected(kBankItemsInvalid);
    const Json* version = member(bank, "version");
    if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1 ||
        items->size() > kBankMaxItems)
        return common::Unexpected(kBankVersionInvalid);
    std::unordered_set<std::string> ids, names;
    for (const Json& item : *items) {
        if (auto refusal = check_item(item, ids, names)) return common::Unexpected(*refusal);
    }
    const Json* last = member(bank, "lastApplied");
    // Runs after the loop because ids must be complete. A missing or null lastApplied is fine;
    // anything else must be the id of an item in this bank.
    if (last && !last->is_null() && !(last->is_string() && ids.count(last->get<std::string>())))
        return common::Unexpected(kLastAppliedInvalid);
    return R(std::move(parsed.value()));
}

common::Expected<FullPreset> find_full_preset(const Banks& banks, std::size_t mode, std::string_view id) {
    if (mode >= kModeCount || !banks[mode]) return common::Unexpected(kNoBankForMode);
    // The whole bank is checked again, so one bad item blocks each preset in it. The direct member
    // access and the byte casts below rely on this.
    auto bank = validate_preset_bank(*banks[mode]);
    if (!bank) return common::Unexpected(bank.error());
    for (const Json& item : bank.value()["items"]) {
        if (item["id"].get_ref<const std::string&>() != id) continue;
        const Json* full = member(item["data"], "full");
        if (!full || !full->is_array()) return common::Unexpected(kPresetNotFull);
        Block block;
        for (const Json& b : *full) block.push_back(static_cast<std::uint8_t>(as_u64(b)));
        return FullPreset{item["name"].get<std::string>(), std::move(block)};
    }
    return common::Unexpected(kPresetDeleted);
}

common::Expected<Block> extend_preset_block(Bytes preset, Bytes receiver) {
    using R = common::Expected<Block>;
    if (preset.size() > receiver.size()) return common::Unexpected(kPresetNeedsFirmware);
    Block out(preset.begin(), preset.end());
    // The bytes the preset lacks come from the receiver: a 69-byte preset on a 998-byte receiver
    // takes over its bytes 69 to 997, before the changes below.
    out.insert(out.end(), receiver.begin() + static_cast<std::ptrdiff_t>(preset.size()), receiver.end());
    // A shorter preset carries gains 2 and 3 of at most 255, so their high bytes are zero.
    if (out.size() == kBlock998 && preset.size() < kBlock998) {
        out[at::kHdGainHigh] = 0;
        out[at::kTriggerGainHigh] = 0;
    }
    // Presets of 69 or 991 bytes have no virtual mask, so it follows from the trigger flag and not
    // from the receiver. With the flag off, trigger feedback stays as it was merged.
    if (preset.size() < kBlock996 && out.size() >= kBlock996 && out.size() > at::kTrigger) {
        const bool trigger = out[at::kTrigger] != 0;
        if (trigger) out[at::kTriggerFeedback] = 1;
        out[at::kVirtualMask] = trigger ? 3 : 0;
    }
    // Part of the result may come from the receiver, so the merged block is checked as a whole.
    if (!check_full_block(out)) return common::Unexpected(kFullParamsInvalid);
    return R(std::move(out));
}

common::Expected<FullPreset> prepare_preset_block(const Banks& banks, std::size_t mode, std::string_view id,
                                                 Bytes receiver) {
    auto found = find_full_preset(banks, mode, id);
    if (!found) return found;
    auto block = extend_preset_block(found.value().full, receiver);
    if (!block) return common::Unexpected(block.error());
    return FullPreset{std::move(found.value().name), std::move(block.value())};
}

}  // namespace game_presets
