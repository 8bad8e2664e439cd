#pragma once
// One capture-and-render session (the playback device's audio through the haptic chain into the
// receiver's haptic channels), the capture thread that runs sessions with a bounded retry policy,
// and the format and sample helpers they use.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "game_audio/audio_system.h"
#include "game_audio/chain.h"
#include "game_audio/service.h"
#include "hid/backend.h"

namespace game_audio {

namespace text {
inline constexpr char kBackendBusy[] = "接收器接口正在处理其他操作";
inline constexpr char kReceiverGone[] = "接收器已断开，请重新开启转换";
inline constexpr char kReceiverChanged[] = "接收器已变化，请重新开启转换";
inline constexpr char kNeedsDs5[] =
    "触觉声场需要接收器处于 DS5 或 DS5 Edge 模式（当前模式未启用四声道触觉音频接口）";
inline constexpr char kDeviceInactive[] = "选定的播放设备暂不可用";
inline constexpr char kReceiverAsInput[] = "请选择游戏实际播放的耳机或音箱作为输入，不能选接收器";
inline constexpr char kNoHapticInterface[] = "接收器触觉音频接口暂不可用";
inline constexpr char kChooseHapticInterface[] = "请选择用于触觉输出的接收器音频接口";
inline constexpr char kOutputNotReceiver[] = "输出只能选择接收器的触觉接口";
inline constexpr char kPolicyChanged[] = "音频策略已变化";
inline constexpr char kResumed[] = "系统恢复后正在重新打开音频设备";
inline constexpr char kDefaultChanged[] = "默认播放设备已切换";
inline constexpr char kRenderPadding[] = "触觉输出缓冲区状态异常";
inline constexpr char kWaitingSuffix[] = " · 等待播放数据";
inline constexpr char kNoFormat[] = "播放设备未提供音频格式";
inline constexpr char kExtensibleIncomplete[] = "播放设备扩展格式不完整";
inline constexpr char kSubformat[] = "播放设备音频子格式不支持";
inline constexpr char kHapticChannels[] = "触觉接口须提供四声道，请启用接收器的DS5音频接口";
inline constexpr char kChannelLayout[] = "此声道排列尚不支持，请将播放设备设为立体声或标准 5.1／7.1";
inline constexpr char kSampleFormat[] = "仅支持 1–8 声道、PCM16/24/32 或 Float32 播放设备";
inline constexpr char kInterfaceErrorPrefix[] = "Windows 音频接口错误：";
inline constexpr char kGiveUpSuffix[] = "，自动恢复未成功。请检查播放设备后重新开启转换";
inline constexpr char kStoppedPrefix[] = "已停止：";
inline constexpr char kEndedNormally[] = "普通音频转触觉已停止";
inline constexpr char kSwitchedOff[] = "触觉声场已关闭";
}  // namespace text

inline constexpr std::chrono::milliseconds kStreamBuffer{40};
inline constexpr common::Millis kTick{250};
inline constexpr common::Millis kTurnSleep{3};
inline constexpr common::Millis kIdleReset{100};
inline constexpr common::Millis kWaitingAfter{1000};
inline constexpr common::Millis kSteadyRun{2000};
inline constexpr long long kWallJumpMs = 3000;
inline constexpr int kPacketsPerTurn = 8;
inline constexpr std::uint32_t kMaxQueueMs = 60;
inline constexpr int kMaxRetries = 6;
inline constexpr std::array<common::Millis, kMaxRetries> kRetryWaits{
    common::Millis{200}, common::Millis{400}, common::Millis{800},
    common::Millis{1600}, common::Millis{1600}, common::Millis{1600}};

struct Outcome {
    enum class Kind { Recoverable = 0, Fatal = 1, Stopped = 2 } kind = Kind::Stopped;
    std::string message;
    static Outcome recoverable(std::string m) { return {Kind::Recoverable, std::move(m)}; }
    static Outcome fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
    static Outcome stopped() { return {Kind::Stopped, {}}; }
};

// Nothing, or the refusal text of a mix format for capture (haptic false) or the haptic interface.
std::optional<std::string> check_playback_format(const MixFormat* format, bool haptic);
Frame read_stereo_frame(const std::uint8_t* frame, const MixFormat& format);
bool is_receiver_device_name(std::string_view name);
bool check_receiver_mode(std::uint16_t vendor_id, std::uint16_t product_id);
// Recoverable "{text}（0x........）" for the known codes, else fatal "Windows 音频接口错误：{}".
Outcome audio_error_text(const AudioError& error);

struct RenderSet {
    std::unique_ptr<RenderStream> stream;
    MixFormat format;
    std::uint32_t buffer_frames = 0;
};
// Fills what the render buffer has room for: channels 3 and 4 from the queue (silence when it runs
// dry), every other channel zero.
std::optional<Outcome> write_haptic_frames(RenderSet& render, FrameQueue& queue);
// Encodes one value (clamped, non-finite as 0) into a sample of the format.
void write_sample(std::uint8_t* at, float value, const MixFormat& format);

struct SessionInputs {
    AudioSystem* audio = nullptr;
    std::string endpoint;  // empty: the default playback device
    std::string output;    // empty: the receiver's one haptic interface
    std::shared_ptr<hid::SharedBackend> backend;  // null: no render side and no overlay (the probe)
    std::uint64_t connection = 0;
    const std::atomic<bool>* stop = nullptr;
    SharedParams params;
    SharedStatus status;
    std::atomic<int>* retries = nullptr;
    common::Clock* clock = &common::system_clock();
    std::function<long long()> wall_ms = &common::unix_now_ms;
};

Outcome run_audio_session(SessionInputs& in);

// Runs sessions until stopped, a fatal outcome, or the seventh recoverable outcome in a row; the
// retries' waits and status lines in between. Answers the failure text, if any.
std::optional<std::string> run_sessions(SessionInputs& in);

struct CaptureThreadInputs {
    SessionInputs session;
    std::shared_ptr<std::thread> previous;           // the conversion it replaces, to wait for
    std::shared_ptr<std::atomic<bool>> releasing;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
};
void audio_haptics_capture_thread(CaptureThreadInputs in);

}  // namespace game_audio
