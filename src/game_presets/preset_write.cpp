/*
 * Writes a preset block to the receiver and proves the result by reading it back. An apply picks a
 * request number; the write then checks the current block, stages the target in chunks, commits,
 * polls for a reply bearing that number and reads the pages again. ApplyRecord carries the request
 * counter and the outcome between calls, and results that leave the receiver's content in doubt
 * set its `refused` flag. Reports pass through a PresetTransport, whose backend form refuses them
 * once the transaction is stale. Retry counters travel by reference so that several steps can
 * share one limit.
 */
#include "game_presets/preset_write.h"

#include <algorithm>

#include "hid/report_table.h"

namespace game_presets {

namespace {

namespace txt {
constexpr char kTargetInvalid[] = "目标预设无效";
constexpr char kChanged[] = "参数已发生变化，取消自动写入";
constexpr char kReceiptChanged[] = "上一笔回执或控制状态已变化，取消自动写入";
constexpr char kBusy[] = "接收器正在处理其他预设请求";
constexpr char kNeedsFirmware[] = "预设包含宏等新参数，请先升级固件";
constexpr char kCancelled[] = "已取消本次切换";
constexpr char kAckFormat[] = "接收器返回的预设格式已变化";
constexpr char kAckMode[] = "预设提交期间接收器模式已变化";
constexpr char kAckInvalid[] = "预设提交状态异常";
constexpr char kAckConflict[] = "接收器返回了其他预设请求的回执";
constexpr char kAckTimeout[] = "应用预设超时";
constexpr char kMismatch[] = "预设回读不一致";
constexpr char kBadReplies[] = "完整参数回包长度或编号持续异常";
constexpr char kReadMode[] = "读取期间接收器模式已变化";
constexpr char kReceipt[] = "预设提交状态或请求编号已变化";
constexpr char kFingerprint[] = "回读版本与提交回执不一致";
constexpr char kFormatChanged[] = "完整参数格式已变化";
constexpr char kOwnerChanged[] = "读取期间预设提交状态已变化";
constexpr char kRevisionChanged[] = "读取期间参数版本已变化";
constexpr char kStalePage[] = "回读页码不一致";
constexpr char kReadLimit[] = "完整参数读取多次中断";
constexpr char kInvalidSettings[] = "设备完整参数无效";
constexpr char kLedSwitching[] = "正在切换灯位，等待参数稳定";
constexpr char kNotCommittedPrefix[] = "未提交预设，";
constexpr char kPreviousReceipt[] = "接收器仍返回上一次的回执，已停止尝试，请核对当前参数";
constexpr char kRejected[] = "设备拒绝应用预设";
constexpr char kUnconfirmedPrefix[] = "预设提交结果未确认：";
constexpr char kReadbackPrefix[] = "接收器已回应，但未能确认预设生效：";
constexpr char kUnchangedSuffix[] = "；原参数保持不变";
constexpr char kRolledBackSuffix[] = "；已恢复原参数";
// Goes into the status text only; the error returned to the caller leaves it out.
constexpr char kRefusedSuffix[] = "。已暂停自动写入，请核对接收器和参数后点击恢复自动。";
}  // namespace txt

// Payload offsets of report 25.
constexpr std::size_t kFormat = 0, kState = 1, kMode = 2, kOwner = 3, kPage = 4, kRevision = 8, kError = 12,
                      kData = 16;
// Operations of a set and states of a get.
constexpr std::uint8_t kOpSelectFirst = 0, kOpSelectLater = 1, kOpChunk = 2, kOpCommit = 3;
// The order matters: checks for `> kStateFailed` treat every higher number as an unknown state.
constexpr std::uint8_t kStateIdle = 0, kStateProcessing = 1, kStateCommitted = 2, kStateFailed = 3;
// Counted in the caller's counter: starting from 0, three bad replies are retried and the fourth
// ends the read.
constexpr std::uint8_t kRetryableReads = 3;
constexpr std::uint8_t kStalePageLimit = 3;
// Bounds the sum over the pages of one read; a total of 9 still passes, 10 does not.
constexpr std::uint8_t kReadRetryLimit = 9;
constexpr int kAckPolls = 60;
constexpr int kUnchangedPolls = 3;
// Further stagings after the first, so one apply stages the target at most three times.
constexpr int kRestageRetries = 2;
constexpr int kLedAttempts = 4;

// Report 15 (LED slots): both forms share these payload offsets; the long form's size is two bytes.
namespace led {
namespace rt = hid::report_table;
constexpr std::uint8_t kShortForm = rt::kR15Get_2_Variant, kLongForm = rt::kR15Get_3_Variant;
constexpr std::size_t kFormat = rt::kR15Get_3_Format, kSave = rt::kR15Get_3_Save, kSlot = rt::kR15Get_3_Slot,
                      kHolds = rt::kR15Get_3_Holds, kActive = rt::kR15Get_3_Active, kMask = rt::kR15Get_3_Mask,
                      kMode = rt::kR15Get_3_Mode, kPage = rt::kR15Get_3_Page, kPages = rt::kR15Get_3_Pages,
                      kSize = rt::kR15Get_3_Size;
// The LED reader applies one set of offsets before it has checked which form arrived, so the build
// must stop if the two layouts ever differ.
static_assert(kFormat == rt::kR15Get_2_Format && kSave == rt::kR15Get_2_Save && kSlot == rt::kR15Get_2_Slot &&
              kHolds == rt::kR15Get_2_Holds && kActive == rt::kR15Get_2_Active && kMask == rt::kR15Get_2_Mask &&
              kMode == rt::kR15Get_2_Mode && kPage == rt::kR15Get_2_Page && kPages == rt::kR15Get_2_Pages &&
              kSize == rt::kR15Get_2_Size && rt::kR15Get_3_SizeSize == 2);
constexpr std::int64_t kSlotMax = rt::kR15Get_3_SlotMax, kMaskMax = rt::kR15Get_3_MaskMax,
                       kHoldsMax = rt::kR15Get_3_HoldsMax;
constexpr std::size_t kNameLength = 24;  // the NUL-padded name after the block
}  // namespace led

// Little-endian: bytes 1, 2, 0, 0 give 1 + 2 * 256 = 513. Each byte is widened to unsigned before
// the shift, so a top byte of 128 or more cannot overflow a signed int.
std::uint32_t revision_of(const Payload& p) {
    return std::uint32_t(p[kRevision]) | std::uint32_t(p[kRevision + 1]) << 8 | std::uint32_t(p[kRevision + 2]) << 16 |
           std::uint32_t(p[kRevision + 3]) << 24;
}
// Put together unsigned, then read as signed: four bytes of 255 give -1.
std::int32_t error_of(const Payload& p) {
    return static_cast<std::int32_t>(std::uint32_t(p[kError]) | std::uint32_t(p[kError + 1]) << 8 |
                                     std::uint32_t(p[kError + 2]) << 16 | std::uint32_t(p[kError + 3]) << 24);
}
void put_revision(Payload& p, std::uint32_t revision) {
    for (int i = 0; i < 4; ++i) p[kRevision + i] = static_cast<std::uint8_t>(revision >> (8 * i));
}

ReadbackError rb(const char* stage, std::string text, bool retryable) { return {stage, std::move(text), retryable}; }
// Pages count from 0 in the code and from 1 in messages, so stage `get` on page 0 becomes
// `get_page_1`. The retryable flag is kept as it was.
ReadbackError on_page(ReadbackError e, std::size_t page) {
    const std::string n = std::to_string(page + 1);
    e.stage += "_page_" + n;
    e.text = "第 " + n + " 页：" + e.text;
    return e;
}

WriteResult not_committed(std::string text) {
    WriteResult r;
    r.kind = WriteResult::Kind::NotCommitted;
    r.text = std::move(text);
    return r;
}
WriteResult failed(const char* code, std::string text) {
    WriteResult r;
    r.kind = WriteResult::Kind::Failed;
    r.code = code;
    r.text = std::move(text);
    return r;
}
WriteResult readback_failed(ReadbackError e) {
    WriteResult r;
    r.kind = WriteResult::Kind::ReadbackFailed;
    r.readback = std::move(e);
    return r;
}

// The number must differ from the owner now shown by the receiver, or an old reply would pass for
// the answer to the new request. With last 4 and owner 5 the result is 6; with last 255 and owner
// 0 it wraps past 0 to 1.
std::uint8_t next_request(std::uint8_t last, std::uint8_t owner) {
    auto n = static_cast<std::uint8_t>(last + 1);
    if (n == owner) n = static_cast<std::uint8_t>(n + 1);
    return n;
}

std::uint8_t format_for(std::size_t length) { return length == kShortBlock ? 1 : 2; }

}  // namespace

// Device id, write count and apply token are taken under one backend lock, so they describe the
// same moment. The returned transaction owns the token; nullopt means there is no usable
// connection or the token could not be taken.
std::optional<PresetTransaction> begin_preset_transaction(hid::SharedBackend& shared) {
    auto backend = shared.lock_backend();
    if (!backend) return std::nullopt;
    auto& b = *backend.value();
    if (b.shutdown() || !b.connection_live() || !b.identity()) return std::nullopt;
    auto token = b.try_take_apply_token();
    if (!token) return std::nullopt;
    return PresetTransaction{std::move(*token), b.identity()->id, b.write_counts()->mutating.load()};
}

BackendTransport::BackendTransport(hid::SharedBackend& backend, const PresetTransaction& transaction,
                                   std::function<bool()> shutting_down, std::function<bool()> ready)
    : backend_(backend),
      device_id_(transaction.device_id),
      transaction_(transaction.id),
      shutting_down_(std::move(shutting_down)),
      ready_(std::move(ready)) {
    // The clock is used later without this lock, so that a pause does not hold up other users of
    // the backend. It must therefore outlive the transport.
    if (auto lock = backend_.lock_backend()) clock_ = &lock.value()->clock();
}

void BackendTransport::pause_short() {
    if (clock_) clock_->sleep_for(kPauseShort);
}
void BackendTransport::pause_long() {
    if (clock_) clock_->sleep_for(kPauseLong);
}
// An empty `ready_` callback counts as not ready.
bool BackendTransport::ready() { return !stopping() && ready_ && ready_(); }

common::Expected<hid::Report> BackendTransport::get_report(std::uint8_t id) {
    // The request is built under the lock, but the exchange runs after the lock is released, so a
    // slow device does not block the backend. The request must hold all it needs by then.
    std::optional<hid::Request> request;
    {
        auto backend = backend_.lock_backend();
        if (!backend) return common::Unexpected(backend.error());
        auto& b = *backend.value();
        // A count of mutating writes other than the one stored at the start means the state this
        // transaction relied on may be gone.
        if (stopping() || b.shutdown() || b.write_counts()->mutating.load() != transaction_)
            return common::Unexpected(kTransactionStale);
        auto r = b.make_read_request(device_id_, id);
        if (!r) return common::Unexpected(r.error());
        request = std::move(r.value());
    }
    return hid::transact_read(*request);
}

common::Status BackendTransport::set_report(std::uint8_t id, const Payload& payload) {
    std::optional<hid::Request> request;
    {
        auto backend = backend_.lock_backend();
        if (!backend) return common::Unexpected(backend.error());
        auto& b = *backend.value();
        // Checked again for each report, so a chunked write can still stop between two chunks.
        if (stopping() || b.shutdown() || b.write_counts()->mutating.load() != transaction_)
            return common::Unexpected(kTransactionStale);
        auto r = b.make_write_request(device_id_, id, payload, std::nullopt);
        if (!r) return common::Unexpected(r.error());
        request = std::move(r.value());
    }
    return hid::transact_write(*request);
}

// Returns the payload without the leading report number, so payload offset 0 is byte 1 of the
// report. `retries` belongs to the caller and is not reset here: a counter that arrives as 2
// leaves room for one more retry.
common::Expected<Payload> read_preset_feature_report(PresetTransport& t, std::uint8_t& retries) {
    for (;;) {
        auto reply = t.get_report(kFullConfigReport);
        if (reply && reply.value()[0] == kFullConfigReport) {
            Payload p;
            std::copy(reply.value().begin() + 1, reply.value().end(), p.begin());
            return p;
        }
        // A fixed-size report leaves only a wrong number or the backend's length refusal to retry.
        if (!reply && reply.error() != hid::text::kBadReply) return common::Unexpected(reply.error());
        if (retries >= kRetryableReads) return common::Unexpected(txt::kBadReplies);
        ++retries;
        t.pause_short();
    }
}

// Used for the header read and again for each page reply. None of its errors is retryable, because
// they show a changed receiver, not a lost reply. Without an expectation only the format and the
// mode are checked.
common::Expected<FullHeader, ReadbackError> check_readback_header(std::uint8_t mode,
                                                                  const std::optional<Expectation>& expect,
                                                                  const Payload& reply) {
    auto header = check_full_header(reply);
    if (!header) return common::Unexpected(rb("format", header.error(), false));
    if (reply[kMode] != mode) return common::Unexpected(rb("mode", txt::kReadMode, false));
    if (expect) {
        // With an expectation the receiver must show a finished commit by the given owner; a
        // request still being processed fails here.
        if (reply[kOwner] != expect->owner || reply[kState] != kStateCommitted || header.value().size != expect->size)
            return common::Unexpected(rb("receipt", txt::kReceipt, false));
        if (revision_of(reply) != expect->revision)
            return common::Unexpected(rb("fingerprint", txt::kFingerprint, false));
    }
    return header.value();
}

// Reads the header, then selects and fetches page after page, holding each reply against that
// header so that the block cannot be pieced together from two versions. Errors marked retryable
// concern delivery or timing; the others mean that the content or its owner changed. `retries`
// comes back raised by what this read used.
common::Expected<FullRead, ReadbackError> read_full_parameters(PresetTransport& t, std::uint8_t mode,
                                                                const std::optional<Expectation>& expect,
                                                                std::uint8_t& retries) {
    auto first = read_preset_feature_report(t, retries);
    if (!first) return common::Unexpected(rb("header", first.error(), true));
    auto checked = check_readback_header(mode, expect, first.value());
    if (!checked) return common::Unexpected(checked.error());
    const FullHeader head = checked.value();
    const Payload& h = first.value();

    FullRead out;
    out.first = h;
    out.block.reserve(head.size);
    std::uint8_t total = retries;
    std::uint32_t previous_revision = 0;
    for (std::size_t p = 0; p < head.pages; ++p) {
        // Format 2 gives each page its own allowance; otherwise the pages go on using the one
        // count the caller brought.
        std::uint8_t page_counter = head.format == 2 ? 0 : total;
        Payload select{};
        select[kFormat] = head.format;
        select[kState] = p == 0 ? kOpSelectFirst : kOpSelectLater;
        select[kMode] = mode;
        select[kPage] = static_cast<std::uint8_t>(p);
        if (auto s = t.set_report(kFullConfigReport, select); !s)
            return common::Unexpected(on_page(rb("selector", s.error(), true), p));
        int stale = 0;
        Payload reply;
        // The format, owner and revision checks come before the page number check, so even a reply
        // for an old page ends the read if the receiver has changed.
        for (;;) {
            auto got = read_preset_feature_report(t, page_counter);
            if (!got) return common::Unexpected(on_page(rb("get", got.error(), true), p));
            reply = got.value();
            auto c = check_readback_header(mode, expect, reply);
            if (!c) return common::Unexpected(on_page(c.error(), p));
            if (c->format != head.format || c->size != head.size || c->pages != head.pages)
                return common::Unexpected(on_page(rb("format", txt::kFormatChanged, false), p));
            if (reply[kState] != h[kState] || reply[kOwner] != h[kOwner])
                return common::Unexpected(on_page(rb("owner", txt::kOwnerChanged, false), p));
            // Page 0 has no earlier page to compare with; from page 1 on, a new revision means the
            // block was replaced during the read.
            if (p > 0 && revision_of(reply) != previous_revision)
                return common::Unexpected(on_page(rb("revision", txt::kRevisionChanged, false), p));
            if (reply[kPage] == p) break;
            // Bad replies and old pages share this counter, so a page that already needed three
            // retries gets no further wait.
            if (page_counter >= kStalePageLimit)
                return common::Unexpected(on_page(rb("stale", txt::kStalePage, true), p));
            ++page_counter;
            t.pause_short();
            // The first old page is given time only; from the second on, the page is selected
            // again in case the selection was lost. Starting at 0, the fourth old page in a row is
            // the error.
            if (++stale >= 2) {
                if (auto s = t.set_report(kFullConfigReport, select); !s)
                    return common::Unexpected(on_page(rb("selector", s.error(), true), p));
            }
        }
        // A format 2 page counted from 0, so its retries are added: 2 before and 3 here make 5.
        // Otherwise page_counter already includes the earlier ones, and adding would count them
        // twice.
        total = head.format == 2 ? static_cast<std::uint8_t>(std::min(255, total + page_counter)) : page_counter;
        retries = total;
        if (total > kReadRetryLimit) return common::Unexpected(on_page(rb("read_limit", txt::kReadLimit, true), p));
        // The last page is only partly filled: with pages of B bytes, a size of 2B + 10 takes B, B
        // and 10. This needs a header whose page count fits its size.
        const std::size_t take = std::min<std::size_t>(kBlockPageBytes, head.size - kBlockPageBytes * p);
        out.block.insert(out.block.end(), reply.begin() + kData, reply.begin() + kData + take);
        previous_revision = revision_of(reply);
        out.last = reply;
    }
    // The block can be judged only when complete, since its checks cover all pages together.
    if (!check_full_block(out.block)) return common::Unexpected(rb("invalid_settings", txt::kInvalidSettings, false));
    // The revision is that of the last page, which the loop has tied to the pages before it.
    out.revision = revision_of(out.last);
    return out;
}

// Up to the commit, every failure returns NotCommitted, and callers rely on that to report that
// nothing was applied. Once the commit is sent, the result says how far the outcome is known.
// `current` is what the caller believes the receiver holds, and a differing read stops the write.
WriteResult write_preset_to_receiver(PresetTransport& t, std::uint8_t mode, const Block& current,
                                     const Block& target, std::uint8_t request, const WriteGuard& guard) {
    if (!check_full_block(target)) return not_committed(txt::kTargetInvalid);
    // A guard works in one of two ways: by receipt, when staging again after an unanswered commit,
    // or by revision and owner, when putting a former block back. Without `check`, neither
    // applies.
    const bool by_revision = guard.check && !guard.receipt;
    std::uint8_t counter = 0;
    std::optional<Expectation> expect;
    if (by_revision) expect = Expectation{static_cast<std::uint16_t>(current.size()), guard.revision, guard.owner};
    auto read = read_full_parameters(t, mode, expect, counter);
    if (!read) return not_committed(read.error().text);
    const FullRead& before = read.value();
    if (before.block != current) return not_committed(txt::kChanged);
    if (by_revision && before.revision != guard.revision) return not_committed(txt::kChanged);
    // The header must match the earlier reply byte for byte; any difference means the receiver has
    // moved on since then.
    if (guard.check && guard.receipt && (before.first != *guard.receipt || !t.ready()))
        return not_committed(txt::kReceiptChanged);
    const std::uint8_t head_state = before.first[kState];
    // If the receiver already showed our number as owner, the acknowledgement loop could not tell
    // an old reply from the new one.
    if (before.first[kOwner] == request || head_state == kStateProcessing || head_state > kStateFailed)
        return not_committed(txt::kBusy);
    if (target.size() != current.size()) return not_committed(txt::kNeedsFirmware);

    const bool short_block = target.size() == kShortBlock;
    const std::uint8_t format = format_for(target.size());
    int set_aside = 0;
    // A long block starts each phase with a fresh allowance and keeps the used retries in
    // set_aside for the final sum. A short block shares one allowance across the first read, the
    // polling and the read-back.
    if (!short_block) {
        set_aside += counter;
        counter = 0;
    }
    const std::uint32_t revision = before.revision;
    // Rounds up, so one byte beyond a full page adds a second chunk.
    const std::size_t chunks = (target.size() + kBlockPageBytes - 1) / kBlockPageBytes;
    for (std::size_t j = 0; j < chunks; ++j) {
        Payload chunk{};
        chunk[kFormat] = format;
        chunk[kState] = kOpChunk;
        chunk[kMode] = mode;
        chunk[kOwner] = request;
        chunk[kPage] = static_cast<std::uint8_t>(j);
        put_revision(chunk, revision);
        const std::size_t from = j * kBlockPageBytes, to = std::min(target.size(), from + kBlockPageBytes);
        std::copy(target.begin() + from, target.begin() + to, chunk.begin() + kData);
        // Still NotCommitted: chunks are only staged, and no commit has been sent.
        if (auto s = t.set_report(kFullConfigReport, chunk); !s) return not_committed(s.error());
    }
    Payload commit{};
    commit[kFormat] = format;
    commit[kState] = kOpCommit;
    commit[kMode] = mode;
    commit[kOwner] = request;
    put_revision(commit, revision);
    // The last point at which a repeated staging can be called off without leaving the outcome
    // open.
    if (guard.check && guard.receipt && !t.ready()) return not_committed(txt::kCancelled);
    // A failed send does not tell whether the receiver took the commit. The old revision goes
    // along so that the caller can find out by comparing.
    if (auto s = t.set_report(kFullConfigReport, commit); !s) {
        WriteResult r;
        r.kind = WriteResult::Kind::CommitUnconfirmed;
        r.text = s.error();
        r.revision = revision;
        return r;
    }

    // Known to hold a value, since the full read already accepted this same payload.
    const auto head = check_full_header(before.first);
    std::optional<std::uint32_t> new_revision;
    int unchanged = 0;
    bool seen_processing = false;
    // Ends when a revision is found or the polls run out. Each `continue` in the switch goes on to
    // the next poll, where the loop condition sees new_revision.
    for (int poll = 0; poll < kAckPolls && !new_revision; ++poll) {
        auto got = read_preset_feature_report(t, counter);
        if (!got) return failed("ack_failed", got.error());
        const Payload& a = got.value();
        auto h = check_full_header(a);
        if (!h || h.value().format != head.value().format || h.value().size != head.value().size ||
            h.value().pages != head.value().pages)
            return failed("ack_format", txt::kAckFormat);
        if (a[kMode] != mode) return failed("ack_mode", txt::kAckMode);
        if (a[kOwner] == request) {
            switch (a[kState]) {
                case kStateProcessing:
                    seen_processing = true;
                    t.pause_long();
                    continue;
                case kStateCommitted:
                    new_revision = revision_of(a);
                    continue;
                case kStateFailed: {
                    WriteResult r;
                    r.kind = WriteResult::Kind::Rejected;
                    return r;
                }
                default:
                    return failed("ack_invalid", txt::kAckInvalid);
            }
        }
        // A reply equal to the one from before the write means the commit has not shown any effect
        // yet. That is tolerated only for a long block without a revision guard, and only before
        // processing was seen; after that, the old reply coming back is a conflict.
        const bool same = !short_block && !seen_processing && a == before.first &&
                          (a[kState] == kStateIdle || a[kState] == kStateCommitted) && error_of(a) == 0 && !by_revision;
        if (!same) return failed("ack_conflict", txt::kAckConflict);
        // The third unchanged reply ends the wait. It is handed back so that the next attempt can
        // demand exactly this header.
        if (++unchanged >= kUnchangedPolls) {
            WriteResult r;
            r.kind = WriteResult::Kind::PreviousReceipt;
            r.reply = a;
            return r;
        }
        t.pause_long();
    }
    if (!new_revision) return failed("ack_timeout", txt::kAckTimeout);

    if (!short_block) {
        set_aside += counter;
        counter = 0;
    }
    // The read-back accepts only our own request number with the revision just acknowledged, so
    // another writer's block cannot pass as ours.
    const Expectation after{static_cast<std::uint16_t>(target.size()), *new_revision, request};
    auto back = read_full_parameters(t, mode, after, counter);
    if (!back) {
        // Only a long block gets a second full read, and only after a delivery or timing error.
        // Readiness is asked before and after the pause because it may end meanwhile.
        if (short_block || !back.error().retryable) return readback_failed(back.error());
        if (!t.ready()) return readback_failed(back.error());
        t.pause_long();
        if (!t.ready()) return readback_failed(back.error());
        std::uint8_t second = 0;
        back = read_full_parameters(t, mode, after, second);
        if (!back) return readback_failed(back.error());
        // The extra 1 stands for the repeated read itself: 1 retry before and 2 in the second read
        // make 4.
        counter = static_cast<std::uint8_t>(std::min(255, counter + second + 1));
    }
    if (back->block != target || back->revision != *new_revision)
        return failed("readback_mismatch", txt::kMismatch);
    WriteResult r;
    r.kind = WriteResult::Kind::Written;
    // Zero means that everything matched at the first try; the caller picks its outcome by that.
    r.retries = static_cast<std::uint8_t>(std::min(255, unchanged + set_aside + counter));
    return r;
}

namespace {

// Marks the record as refused and returns the plain reason as the error. The status text is built
// first, because `text` is moved out at the end.
common::Status refuse(ApplyRecord& games, std::string text) {
    games.refused = true;
    games.status_word = "refused";
    games.status_text = text + txt::kRefusedSuffix;
    return common::Unexpected(std::move(text));
}

// Settles a commit whose sending failed, by looking at what the receiver shows now. An unchanged
// revision with the old block means that nothing happened; our number as committed owner means
// that it was applied, and the old block is written back. Anything else is refused, and
// last_outcome then stays as the caller set it.
common::Status after_lost_commit(PresetTransport& t, ApplyRecord& games, std::uint8_t mode,
                                           const Block& current, const Block& target, std::uint8_t request,
                                           const WriteResult& lost) {
    const std::string unconfirmed = txt::kUnconfirmedPrefix + lost.text;
    std::uint8_t counter = 0;
    auto got = read_preset_feature_report(t, counter);
    if (!got) return refuse(games, unconfirmed);
    const Payload& h = got.value();
    auto header = check_full_header(h);
    if (!header || header.value().size != target.size() || h[kMode] != mode || h[kState] == kStateProcessing ||
        h[kState] > kStateFailed)
        return refuse(games, unconfirmed);
    if (revision_of(h) == lost.revision) {
        // The matching revision alone is not enough; the old block is read in full before the
        // parameters are reported as unchanged.
        auto read = read_full_parameters(t, mode, std::nullopt, counter);
        if (read && read->block == current && read->revision == lost.revision) {
            games.last_outcome = outcome::kUnchanged;
            return common::Unexpected(lost.text + txt::kUnchangedSuffix);
        }
        return refuse(games, unconfirmed);
    }
    if (h[kState] == kStateCommitted && h[kOwner] == request) {
        // The receiver took the commit: put the former block back under its new revision.
        const auto back_request = static_cast<std::uint8_t>(request + 1);
        // The receiver's owner is `request` here, so the next number differs from it, even when
        // 255 wraps to 0. It is stored before the write so that a later apply counts on from it.
        games.request_counter = back_request;
        const WriteGuard guard{true, std::nullopt, revision_of(h), request};
        // The blocks swap roles: `target` is what the receiver should hold now, and `current` is
        // what goes back. The guard stops this if another write came in between.
        const auto back = write_preset_to_receiver(t, mode, target, current, back_request, guard);
        if (back.kind == WriteResult::Kind::Written) {
            games.last_outcome = outcome::kRolledBack;
            return common::Unexpected(lost.text + txt::kRolledBackSuffix);
        }
    }
    return refuse(games, unconfirmed);
}

}  // namespace

// Runs one apply from start to end and records its outcome. Equal blocks need no exchange with the
// receiver, yet they count as a new generation like a verified write. The caller passes the block
// it last saw as `current`.
common::Status finish_preset_apply(PresetTransport& t, ApplyRecord& games, std::uint8_t mode,
                                             const Block& current, const Block& target) {
    games.readback_stage.reset();
    if (target == current) {
        games.last_outcome = outcome::kAlreadyMatched;
        ++games.generation;
        return {};
    }
    std::uint8_t counter = 0;
    auto head = read_preset_feature_report(t, counter);
    if (!head) return common::Unexpected(head.error());
    const std::uint8_t owner = head.value()[kOwner];

    std::uint8_t request = next_request(games.request_counter, owner);
    games.request_counter = request;
    WriteGuard guard;
    WriteResult result = write_preset_to_receiver(t, mode, current, target, request, guard);
    int restages = 0;
    // Only an unanswered commit is staged again, and only while the transport is ready. Each round
    // takes a new number, so that a late answer to the earlier round is not taken for this one.
    while (result.kind == WriteResult::Kind::PreviousReceipt && restages < kRestageRetries && t.ready()) {
        ++restages;
        request = next_request(request, owner);
        games.request_counter = request;
        // Receipt guard: the revision and owner fields are not used in this form.
        guard = WriteGuard{true, result.reply, 0, 0};
        result = write_preset_to_receiver(t, mode, current, target, request, guard);
    }

    using K = WriteResult::Kind;
    switch (result.kind) {
        case K::Written:
            // A restage outranks the retry count, so a preset that needed both is recorded as
            // verified after restage.
            games.last_outcome = restages > 0          ? outcome::kVerifiedAfterRestage
                                 : result.retries == 0 ? outcome::kVerified
                                                       : outcome::kVerifiedAfterReread;
            ++games.generation;
            return {};
        // Does not set `refused`, since no commit was sent.
        case K::NotCommitted:
            games.last_outcome = outcome::kNotCommitted;
            return common::Unexpected(txt::kNotCommittedPrefix + result.text);
        case K::PreviousReceipt:
            games.last_outcome = outcome::kPreviousReceiptOnly;
            return common::Unexpected(txt::kPreviousReceipt);
        case K::Rejected:
            games.last_outcome = outcome::kRejected;
            return common::Unexpected(txt::kRejected);
        case K::Failed:
            games.last_outcome = result.code;
            return refuse(games, txt::kUnconfirmedPrefix + result.text);
        case K::ReadbackFailed:
            games.last_outcome = outcome::kReadbackFailed;
            games.readback_stage = result.readback.stage;
            return refuse(games, txt::kReadbackPrefix + result.readback.text);
        case K::CommitUnconfirmed:
            games.last_outcome = outcome::kCommitSendUnconfirmed;
            return after_lost_commit(t, games, mode, current, target, request, result);
    }
    return common::Unexpected(txt::kAckInvalid);
}

// Unknown means that the LED report gave no usable answer; an error means that the parameters
// could not be read or differ from `expected`. Confirmed needs both a consistent LED report and a
// matching full read.
common::Expected<LedSlotState> read_led_slot_state(PresetTransport& t, std::uint8_t mode, bool skip,
                                                const Block& expected) {
    if (skip) return LedSlotState{};
    std::optional<Payload> reply;
    for (int attempt = 0; attempt < kLedAttempts && !reply; ++attempt) {
        if (attempt > 0) t.pause_short();
        auto got = t.get_report(kLedSlotReport);
        if (!got) {
            // Only a bad reply is worth another attempt; other transport errors end as Unknown at
            // once.
            if (got.error() != hid::text::kBadReply) return LedSlotState{LedSlotState::Kind::Unknown, 0};
            continue;
        }
        // The raw report still has its number in front, hence the 1 added to the offset. A save in
        // progress is asked again, up to four attempts in all.
        if (got.value()[0] != kLedSlotReport || got.value()[1 + led::kSave] == kStateProcessing) continue;
        Payload p;
        std::copy(got.value().begin() + 1, got.value().end(), p.begin());
        reply = p;
    }
    const LedSlotState unknown{LedSlotState::Kind::Unknown, 0};
    if (!reply) return unknown;
    const Payload& p = *reply;
    const bool short_block = expected.size() == kShortBlock;
    // The short form has a one-byte size, the long form two bytes, low byte first: 44 and 1 give
    // 300.
    const std::size_t size = short_block ? p[led::kSize] : std::size_t(p[led::kSize]) | std::size_t(p[led::kSize + 1]) << 8;
    // Pages hold the block and its name field.
    const std::size_t pages = (expected.size() + led::kNameLength + kBlockPageBytes - 1) / kBlockPageBytes;
    const std::uint8_t mask = p[led::kMask], slot = p[led::kSlot], active = p[led::kActive];
    // The range checks on slot and active come before the shifts that use them, since too large a
    // shift is undefined. With mask 5 (binary 101), slot 2 must report holds 1, slot 1 must report
    // 0, and active may be 0 or 2 only.
    const bool consistent =
        p[led::kFormat] == (short_block ? led::kShortForm : led::kLongForm) &&
        (p[led::kSave] == kStateIdle || p[led::kSave] == kStateCommitted) && slot <= led::kSlotMax &&
        mask <= led::kMaskMax && p[led::kHolds] <= led::kHoldsMax && ((mask >> slot) & 1) == p[led::kHolds] &&
        active <= led::kSlotMax && ((mask >> active) & 1) == 1 && p[led::kMode] == mode && p[led::kPage] < p[led::kPages] &&
        p[led::kPages] == pages && size == expected.size();
    if (!consistent) return unknown;
    std::uint8_t counter = 0;
    // The LED report does not prove which parameters are loaded, so the block itself is read and
    // compared before the state is confirmed.
    auto read = read_full_parameters(t, mode, std::nullopt, counter);
    if (!read) return common::Unexpected(read.error().text);
    if (read->block != expected) return common::Unexpected(txt::kLedSwitching);
    return LedSlotState{LedSlotState::Kind::Confirmed, p[5]};
}

}  // namespace game_presets
