// The session's format checks, sample decoding and encoding, and its error texts.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "game_audio/session.h"

namespace {

using namespace game_audio;

// Block alignment is derived from the other values, for example 6 channels of 24 bits give 18
// bytes. A nonzero mask also makes the format extensible with an extra size of 22; a zero mask
// leaves it plain. Tests build a consistent format here and then spoil one field.
MixFormat pcm(std::uint16_t channels, std::uint16_t bits, std::uint32_t mask = 0, std::uint16_t tag = kTagPcm) {
    MixFormat f;
    f.channels = channels;
    f.bits = bits;
    f.tag = tag;
    f.rate = 48000;
    f.block_align = static_cast<std::uint16_t>(channels * bits / 8);
    f.extensible = mask != 0;
    f.extra_size = mask ? 22 : 0;
    f.channel_mask = mask;
    return f;
}

TEST(GameAudioFormat, CaptureAndHapticFormatsAreCheckedInOrder) {
    struct Case {
        const char* name;
        MixFormat format;
        bool haptic;
        const char* refusal;
    };
    MixFormat short_ext = pcm(6, 16, 0x3F);
    // Less than the 22 bytes that pcm() sets for an extensible format, with everything else
    // intact.
    short_ext.extra_size = 10;
    MixFormat odd_sub = pcm(2, 16, 0x3);
    odd_sub.standard_subformat = false;
    MixFormat bad_align = pcm(4, 16, 0x33);
    // Four 16-bit channels take 8 bytes, so 6 contradicts the other fields. The channel count is
    // still right for haptics, which lets the case get past that check and reach the sample format
    // refusal.
    bad_align.block_align = 6;
    MixFormat slow = pcm(2, 16);
    slow.rate = 7999;
    MixFormat fast = pcm(2, 16);
    fast.rate = 192000;
    // The accepted surround masks have one bit per channel: 0x3F and 0x60F have six, 0x63F has
    // eight. A matching count is not enough, as quad has four bits for four channels and is still
    // refused for capture. The last argument switches the rules: the same quad format passes as
    // haptic, while stereo passes for capture only.
    const Case cases[] = {
        {"plain stereo", pcm(2, 16), false, nullptr},
        {"mono float", pcm(1, 32, 0, kTagFloat), false, nullptr},
        {"5.1 back", pcm(6, 24, 0x3F), false, nullptr},
        {"5.1 side", pcm(6, 32, 0x60F), false, nullptr},
        {"7.1", pcm(8, 32, 0x63F, kTagFloat), false, nullptr},
        {"fastest rate", fast, false, nullptr},
        {"plain 6 channels without a mask", pcm(6, 16), false, text::kChannelLayout},
        {"quad", pcm(4, 16, 0x33), false, text::kChannelLayout},
        {"three channels", pcm(3, 16, 0x7), false, text::kChannelLayout},
        {"7.1 with a 5.1 mask", pcm(8, 16, 0x3F), false, text::kChannelLayout},
        {"short extension", short_ext, false, text::kExtensibleIncomplete},
        {"other subformat", odd_sub, false, text::kSubformat},
        {"8-bit", pcm(2, 8), false, text::kSampleFormat},
        {"16-bit float", pcm(2, 16, 0, kTagFloat), false, text::kSampleFormat},
        {"too slow", slow, false, text::kSampleFormat},
        {"haptic four channels", pcm(4, 16, 0x33), true, nullptr},
        {"haptic stereo", pcm(2, 16), true, text::kHapticChannels},
        {"haptic with a bad block alignment", bad_align, true, text::kSampleFormat},
    };
    // A missing format is passed as a null pointer and must be answered with a text, not
    // dereferenced.
    EXPECT_EQ(check_playback_format(nullptr, false), std::string(text::kNoFormat));
    for (const auto& c : cases) {
        const auto got = check_playback_format(&c.format, c.haptic);
        if (c.refusal) {
            EXPECT_EQ(got, std::string(c.refusal)) << c.name;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.name;
        }
    }
}

// Copies each value's bytes in the host's order, so the expected data is low byte first only on a
// little-endian machine. A smaller width keeps the leading bytes; it must not exceed the size of
// T, or the insert would read past raw.
template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values, int width = sizeof(T)) {
    std::vector<std::uint8_t> out;
    for (T v : values) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        out.insert(out.end(), raw, raw + width);
    }
    return out;
}

TEST(GameAudioFormat, FramesAreDecodedAndFoldedToStereo) {
    struct Case {
        const char* name;
        MixFormat format;
        std::vector<std::uint8_t> frame;
        Frame want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 24-bit: 0x400000 is half scale; stored low byte first.
    const std::vector<std::uint8_t> pcm24{0x00, 0x00, 0x40, 0x00, 0x00, 0xC0};
    // Integers are divided by their full scale: 16384 / 32768 = 0.5, and 0x00400000 as 32 bits is
    // 2^22 / 2^31 = 0.001953125. When folding, the divisor is the largest sum one side can reach,
    // which keeps the result within one: for 5.1 that is 1 + 0.707 + 0.5 + 0.5 = 2.707. In that
    // case the left side reaches exactly 1, while the right gets 1.207 / 2.707, about 0.446.
    const Case cases[] = {
        {"pcm16", pcm(2, 16), bytes_of<std::int16_t>({16384, -32768}), {0.5f, -1.0f}},
        {"pcm24 packed", pcm(2, 24), pcm24, {0.5f, -0.5f}},
        {"24 in 32-bit containers reads as pcm32", pcm(2, 32), bytes_of<std::int32_t>({0x40000000, 0x00400000}),
         {0.5f, 0.001953125f}},
        {"float clamped, NaN silent", pcm(2, 32, 0, kTagFloat), bytes_of<float>({3.0f, nan}), {1.0f, 0.0f}},
        {"mono on both sides", pcm(1, 16), bytes_of<std::int16_t>({-8192}), {-0.25f, -0.25f}},
        {"5.1: centre 0.707, LFE 0.5, surrounds alternate",
         pcm(6, 32, 0x3F, kTagFloat), bytes_of<float>({1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f}),
         {(1.0f + 0.707f + 0.5f + 0.5f) / 2.707f, (0.707f + 0.5f) / 2.707f}},
        {"7.1 divides by 3.207", pcm(8, 32, 0x63F, kTagFloat),
         bytes_of<float>({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f}), {0.5f / 3.207f, 0.5f / 3.207f}},
        {"three channels divide by 1.707", pcm(3, 32, 0x7, kTagFloat), bytes_of<float>({1.0f, 0.0f, 1.0f}),
         {1.707f / 1.707f, 0.707f / 1.707f}},
        {"four channels divide by 2.207", pcm(4, 32, 0xF, kTagFloat), bytes_of<float>({0.0f, 0.0f, 0.0f, 1.0f}),
         {0.5f / 2.207f, 0.5f / 2.207f}},
    };
    for (const auto& c : cases) {
        const Frame got = read_stereo_frame(c.frame.data(), c.format);
        // The tolerance allows for float rounding in the weighted sums and the division.
        EXPECT_NEAR(got[0], c.want[0], 1e-6f) << c.name;
        EXPECT_NEAR(got[1], c.want[1], 1e-6f) << c.name;
    }
}

TEST(GameAudioFormat, SamplesAreEncodedRoundedAndClamped) {
    struct Case {
        const char* name;
        MixFormat format;
        float value;
        std::vector<std::uint8_t> want;
    };
    // Scaling 1.0 to 16 bits gives 32768, one more than fits, so it clamps to 32767, while -1.0
    // fits exactly as -32768. The rounding case scales to 0.5 and must become 1, where truncation
    // would give 0. For 24 bits, -0.5 is -4194304, stored low byte first as 00 00 C0.
    const Case cases[] = {
        {"pcm16 full scale clamps", pcm(4, 16), 1.0f, bytes_of<std::int16_t>({32767})},
        {"pcm16 negative full scale", pcm(4, 16), -1.0f, bytes_of<std::int16_t>({-32768})},
        {"pcm16 rounds", pcm(4, 16), 0.5f / 32768.0f, bytes_of<std::int16_t>({1})},
        {"pcm24 three bytes", pcm(4, 24), -0.5f, {0x00, 0x00, 0xC0}},
        {"pcm24 clamps", pcm(4, 24), 2.0f, {0xFF, 0xFF, 0x7F}},
        {"pcm32", pcm(4, 32), 1.0f, bytes_of<std::int32_t>({2147483647})},
        {"float passes, NaN is silence", pcm(4, 32, 0, kTagFloat), std::nanf(""), bytes_of<float>({0.0f})},
        {"float clamps", pcm(4, 32, 0, kTagFloat), -7.0f, bytes_of<float>({-1.0f})},
    };
    for (const auto& c : cases) {
        // The buffer is one byte longer than the sample and filled with a marker. A write of four
        // bytes for a 24-bit sample would change that last byte.
        std::vector<std::uint8_t> out(c.want.size() + 1, 0xAA);
        write_sample(out.data(), c.value, c.format);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end() - 1), c.want) << c.name;
        EXPECT_EQ(out.back(), 0xAA) << c.name;  // nothing past the sample
    }
}

// A render buffer of M frames with a settable padding.
struct FakeRender final : RenderStream {
    // The free space is m minus pad, the frames still waiting to be played. Tests set pad directly
    // to choose how many frames may be written.
    std::uint32_t m = 8, pad = 0;
    std::vector<std::uint8_t> buffer, written;
    // Must equal the block alignment of the format in the RenderSet: four 16-bit channels make 8
    // bytes.
    std::uint16_t align = 8;
    std::uint32_t buffer_frames() const override { return m; }
    AudioResult<std::uint32_t> padding() override { return pad; }
    AudioResult<std::uint8_t*> get_buffer(std::uint32_t frames) override {
        // The nonzero fill exposes bytes the writer skips: a channel that is left alone would show
        // 0x55 instead of silence.
        buffer.assign(static_cast<std::size_t>(frames) * align, 0x55);
        return buffer.data();
    }
    AudioStatus release_buffer(std::uint32_t, bool) override {
        // Appends the whole buffer handed out last and ignores both arguments, so written shows
        // what was requested from get_buffer.
        written.insert(written.end(), buffer.begin(), buffer.end());
        return std::nullopt;
    }
    AudioStatus start() override { return std::nullopt; }
};

TEST(GameAudioFormat, HapticFramesGoToChannelsThreeAndFourOnly) {
    auto fake = std::make_unique<FakeRender>();
    // The set takes ownership of the stream, so this raw pointer is how the test still reaches it.
    // It stays valid as long as set lives.
    FakeRender* r = fake.get();
    RenderSet set{std::move(fake), pcm(4, 16, 0x33), 8};
    FrameQueue q;
    q.push({0.5f, -0.5f});
    q.push({0.25f, 1.0f});
    // With 8 frames in the buffer and 5 still queued, 3 are free. The queue holds two, so the
    // third frame has to be filled with silence.
    r->pad = 5;
    EXPECT_EQ(write_haptic_frames(set, q), std::nullopt);
    ASSERT_EQ(r->written.size(), 3u * 8);
    const auto sample = [&](std::size_t frame, int ch) {
        std::int16_t v;
        // Frame 1, channel 2 starts at byte 1 * 8 + 2 * 2 = 12. Copying the bytes avoids reading a
        // 16-bit value through a byte pointer.
        std::memcpy(&v, r->written.data() + frame * 8 + static_cast<std::size_t>(ch) * 2, 2);
        return v;
    };
    const std::int16_t want[3][4] = {{0, 0, 16384, -16384}, {0, 0, 8192, 32767}, {0, 0, 0, 0}};  // then silence
    for (std::size_t f = 0; f < 3; ++f)
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(sample(f, ch), want[f][ch]) << f << "/" << ch;

    r->written.clear();
    r->pad = 8;  // full: nothing to write
    EXPECT_EQ(write_haptic_frames(set, q), std::nullopt);
    EXPECT_TRUE(r->written.empty());
    // More padding than the buffer holds would wrap around in the unsigned subtraction 8 - 9. It
    // must be reported as recoverable instead.
    r->pad = 9;
    auto odd = write_haptic_frames(set, q);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->kind, Outcome::Kind::Recoverable);
    EXPECT_EQ(odd->message, text::kRenderPadding);
}

TEST(GameAudioFormat, ErrorCodesNamesAndModes) {
    struct Case {
        std::uint32_t code;
        Outcome::Kind kind;
        const char* message;
    } cases[] = {
        {audio_code::kNotFound, Outcome::Kind::Recoverable, "播放设备暂不可用（0x80070490）"},
        {audio_code::kDeviceInvalidated, Outcome::Kind::Recoverable, "音频设备或格式已变化（0x88890004）"},
        {audio_code::kResourcesInvalidated, Outcome::Kind::Recoverable, "音频设备或格式已变化（0x88890026）"},
        {audio_code::kFormatUnavailable, Outcome::Kind::Recoverable, "播放设备混音格式暂不可用（0x88890008）"},
        {audio_code::kDeviceInUse, Outcome::Kind::Recoverable, "播放设备正被独占使用（0x8889000A）"},
        {audio_code::kCreateFailed, Outcome::Kind::Recoverable, "暂时无法打开音频设备（0x8889000F）"},
        {audio_code::kServiceDown, Outcome::Kind::Recoverable, "Windows 音频服务暂不可用（0x88890010）"},
        {audio_code::kOther, Outcome::Kind::Fatal, "Windows 音频接口错误：Invalid argument"},
    };
    // Every case passes the same detail text, but only the fatal one may show it. The recoverable
    // ones show the code instead, as eight hexadecimal digits.
    for (const auto& c : cases) {
        const Outcome o = audio_error_text({c.code, "Invalid argument"});
        EXPECT_EQ(o.kind, c.kind) << c.message;
        EXPECT_EQ(o.message, c.message);
    }
    // The all-lowercase entry shows that case does not matter, while the refused spelling with a
    // space shows that the words must match exactly.
    for (const char* name : {"DualSense Wireless Controller", "Wireless Controller Analog Surround 4.0",
                             "无线控制器", "TOVREN Receiver", "dualsense edge"})
        EXPECT_TRUE(is_receiver_device_name(name)) << name;
    for (const char* name : {"Speakers", "Built-in Audio Analog Stereo", "Dual Sense", ""})
        EXPECT_FALSE(is_receiver_device_name(name)) << name;
    // Both numbers count: 0x0CE6 is accepted with 0x054C and refused with 0x057E, and 0x054C is
    // refused with 0x05C4.
    EXPECT_TRUE(check_receiver_mode(0x054C, 0x0CE6));
    EXPECT_TRUE(check_receiver_mode(0x054C, 0x0DF2));
    EXPECT_FALSE(check_receiver_mode(0x054C, 0x05C4));
    EXPECT_FALSE(check_receiver_mode(0x057E, 0x0CE6));
    EXPECT_FALSE(check_receiver_mode(0xCAFE, 0x4041));
}

}  // namespace
