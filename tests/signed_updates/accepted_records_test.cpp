// Accepted records, their lock and the roll-back rules, and the device receipts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "common/files.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/envelope.h"
#include "signed_updates/receipts.h"
#include "support/signed_updates/release_kit.h"
#include "support/temp_dir.h"

namespace su = signed_updates;
namespace kit = signed_updates::testing;
namespace fs = std::filesystem;

namespace {

// Builds signed channels, device manifests and shard manifests with the release kit, stores them
// in temporary folders and checks what is accepted, refused or pruned. Accepted records are
// written and read back through a ServiceState, which also remembers digests and OTA history
// between calls. The roll-back tests call the comparison rules directly on values in memory. The
// receipt tests start from a fixture that holds a conflict on purpose, so those that need a
// consistent set first remove its shard receipt.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The envelope is the signed form of the manifest. Whoever changes the manifest must sign again,
// or the two no longer agree.
struct SignedChannel {
    su::Manifest manifest;
    su::Envelope envelope;
};

// Puts the Linux console artifact first, so artifacts[0] can be relied on below. The sequence is
// set before signing because the payload covers it. Another console_version gives a different
// payload under the same sequence, which the conflict tests use.
SignedChannel channel_with(std::uint32_t sequence, std::vector<su::Artifact> artifacts,
                           std::string console_version = "1.2.3") {
    artifacts.insert(artifacts.begin(), kit::console_artifact(su::kKindLinux, 1000, console_version));
    SignedChannel c{kit::channel_now(std::move(artifacts), su::unix_now_secs()), {}};
    c.manifest.sequence = sequence;
    c.envelope = kit::sign_channel(c.manifest);
    return c;
}

// A state that knows its folder and has nothing accepted yet, as before a first load.
su::ServiceState state_in(const fs::path& dir) {
    su::ServiceState s;
    s.dir = dir;
    return s;
}

// A layout 5 package for one fixed receiver unless device is given. second_profile gives it
// another NVS identity, and the same arguments give an equal package, which the history test
// relies on.
su::Artifact target(std::string sequence, bool second_profile = false, std::string device = kit::test_id("device")) {
    return kit::make_eota_package({.layout = 5, .second_profile = second_profile, .device_id = device,
                                   .sequence = std::move(sequence)})
        .artifact;
}

// Holds accepted.lock in a child process until released.
class LockHolder {
public:
    // Uses two pipes: the child reports on ready whether it got the lock, then blocks reading
    // release until the parent closes its end. The child closes its own copy of that write end
    // first, otherwise it would keep the pipe open and wait for ever. It leaves through _exit, so
    // it runs none of the test program's exit handlers.
    explicit LockHolder(const fs::path& lock) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
            // flock waits for the lock, so 'y' is sent when the child really holds it; a failed
            // open or lock sends 'n'.
            char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char c = 0;
        // Blocks until the child has answered, so the lock is settled when the constructor
        // returns. A child that dies early gives end of file and leaves locked_ false.
        locked_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        release_ = release[1];
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    // Closing the pipe ends the child's read, and its exit drops the lock. Waiting for that exit
    // means the lock is free on return. A second call does nothing, so the destructor may follow
    // an explicit release.
    void release() {
        if (release_ < 0) return;
        ::close(release_);
        release_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

}  // namespace

TEST(AcceptedRecords, PersistThenLoadAndNoRewrite) {
    test_support::TempDir dir;
    const auto seven = channel_with(7, {target("7")});
    auto state = state_in(dir.path());
    ASSERT_TRUE(su::persist_accepted_record(state, seven.envelope, seven.manifest));
    const fs::path file = dir / su::accepted_record_name(7, seven.envelope.payloadHex);
    // The digest in the file name is taken over the hex text of the payload, unlike the one kept
    // in memory.
    EXPECT_EQ(file.filename().string(),
              "accepted-7-" + common::sha256_hex(seven.envelope.payloadHex) + ".json");
    EXPECT_EQ(read_all(file), su::write_envelope(seven.envelope));
    ASSERT_EQ(state.accepted_digests.size(), 1u);
    // This digest is over the decoded payload bytes, so it differs from the one in the file name;
    // the two must not be interchanged.
    EXPECT_EQ(state.accepted_digests.at(7), common::sha256_hex(kit::bytes_of_hex(seven.envelope.payloadHex)));
    // The one target of the manifest has entered the OTA history as well.
    EXPECT_EQ(state.ota_history.size(), 1u);

    // The same release again leaves the file alone.
    struct stat before {}, after {};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(su::persist_accepted_record(state, seven.envelope, seven.manifest));
    ::stat(file.c_str(), &after);
    // The same inode shows that no new file was put in place of the old one.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The start reads it back.
    auto loaded = su::load_accepted_at_start(dir.path());
    // Starts from the folder alone, so everything compared below comes from the stored record and
    // not from state.
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->accepted);
    EXPECT_EQ(loaded->accepted->manifest.sequence, 7u);
    EXPECT_EQ(loaded->accepted->envelope, seven.envelope);
    EXPECT_EQ(loaded->accepted_digests, state.accepted_digests);
}

TEST(AcceptedRecords, LoadRefusesDamagedFolders) {
    // Both are validly signed and differ in console version, so the conflict lies in the shared
    // sequence and not in a bad signature.
    const auto seven = channel_with(7, {});
    const auto other_seven = channel_with(7, {}, "1.2.4");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string want;
    };
    // The size case writes 262145 bytes, one more than the 262144 allowed. The link case uses a
    // name that is no record name, which shows that links are refused before names are sorted out.
    const std::vector<Case> cases = {
        {"two payloads under one sequence",
         [&](const fs::path& d) {
             std::ofstream(d / "accepted-7-a.json") << su::write_envelope(seven.envelope);
             std::ofstream(d / "accepted-7-b.json") << su::write_envelope(other_seven.envelope);
         },
         su::kRecordSequenceConflict},
        {"a record one byte over the cap",
         [](const fs::path& d) { std::ofstream(d / "accepted-1-x.json") << std::string(262145, ' '); },
         su::kRecordDamaged},
        {"a folder named like a record", [](const fs::path& d) { fs::create_directory(d / "accepted-9-x.json"); },
         su::kRecordDamaged},
        {"a link of any name", [](const fs::path& d) { fs::create_symlink("/etc/hostname", d / "notes.txt"); },
         common::kUpdatePathSymlink},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        c.make(dir.path());
        auto state = state_in(dir.path());
        auto loaded = su::load_accepted_records(state);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), c.want) << c.name;
        // A refused load must leave the state without an accepted record.
        EXPECT_FALSE(state.accepted) << c.name;
    }
}

TEST(AcceptedRecords, RecordRemovedWhileRunningIsNoticed) {
    test_support::TempDir dir;
    const auto seven = channel_with(7, {});
    auto state = state_in(dir.path());
    ASSERT_TRUE(su::persist_accepted_record(state, seven.envelope, seven.manifest));
    ASSERT_TRUE(su::load_accepted_records(state));
    fs::remove(dir / su::accepted_record_name(7, seven.envelope.payloadHex));
    // Same state as before: it remembers sequence 7, so the empty folder counts as a loss and not
    // as a first start.
    auto loaded = su::load_accepted_records(state);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), su::kRecordMissing);
    EXPECT_TRUE(state.accepted);  // nothing replaced on failure
}

TEST(AcceptedRecords, ForeignRecordUnderOurNameSetsTheWarning) {
    test_support::TempDir dir;
    const auto seven = channel_with(7, {});
    const auto other = channel_with(7, {}, "1.2.4");
    // The file name carries the digest of seven while the content is the other release, also
    // signed and also at sequence 7.
    std::ofstream(dir / su::accepted_record_name(7, seven.envelope.payloadHex)) << su::write_envelope(other.envelope);
    auto state = state_in(dir.path());
    // Set beforehand so that the test can see the failed persist clear it.
    state.latest = su::VerifiedChannel{seven.envelope, seven.manifest};
    auto kept = su::persist_accepted_record(state, seven.envelope, seven.manifest);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), su::kRecordMismatch);
    EXPECT_FALSE(state.latest);
    // The reload took the other record as accepted 7, so ours is not confirmed.
    ASSERT_TRUE(state.warning);
    EXPECT_EQ(*state.warning, su::kWriteUnconfirmed);
}

TEST(AcceptedRecords, LockHeldByAnotherProcess) {
    test_support::TempDir dir;
    {
        // The inner scope matters: its end destroys the holder, which waits for the child to exit,
        // so the next attempt finds the lock free.
        LockHolder other(dir / su::kAcceptedLockFile);
        ASSERT_TRUE(other.locked());
        auto lock = su::lock_accepted_records(dir.path());
        // A lock held elsewhere is reported as busy to the caller.
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error(), su::kRecordsLockBusy);
    }
    auto lock = su::lock_accepted_records(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    // The lock file exists as a plain file while the lock is held; its presence alone does not
    // mean that someone holds it.
    EXPECT_TRUE(fs::is_regular_file(dir / su::kAcceptedLockFile));

    test_support::TempDir odd;
    // A folder in the lock file's place gets an error of its own, so it is not mistaken for a busy
    // lock.
    fs::create_directory(odd / su::kAcceptedLockFile);
    auto refused = su::lock_accepted_records(odd.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), su::kRecordsLockInvalid);
}

TEST(RollbackRules, OtaHistory) {
    su::OtaHistory history;
    // The check also records: a target that passes enters the history, so the order of these calls
    // matters.
    ASSERT_TRUE(su::check_ota_history(history, target("9")));
    // An older target of the same receiver and identity is taken without replacing the newer.
    ASSERT_TRUE(su::check_ota_history(history, target("7")));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.begin()->second.eota->sequence, "9");
    // A newer one with another NVS identity is refused with the rule's text.
    auto other = su::check_ota_history(history, target("10", true));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), su::kHistoryContentConflict);
    auto older_other = su::check_ota_history(history, target("3", true));
    ASSERT_FALSE(older_other);
    EXPECT_EQ(older_other.error(), su::kHistoryIdentityConflict);
    // Same sequence, other package.
    su::Artifact changed = target("9");
    // A sequence stands for one package, so 9 with another hash is refused, while a freshly built
    // but equal 9 passes.
    changed.sha256 = std::string(64, 'c');
    EXPECT_FALSE(su::check_target_successor(changed, history.begin()->second, "x"));
    EXPECT_TRUE(su::check_target_successor(target("9"), history.begin()->second, "x"));
    // Stricter than check_ota_history, which let the older 7 through above: here 8 after 9 is a
    // downgrade.
    EXPECT_EQ(su::check_history_successor(history, target("8")).error(), su::kCrossManifestDowngrade);
    // The first list is the new one and the second what was there before: leaving out 9 is a
    // disappearance, offering 8 for it a roll-back.
    EXPECT_EQ(su::check_device_targets({}, {target("9")}).error(), su::kDeviceTargetDisappeared);
    EXPECT_EQ(su::check_device_targets({target("8")}, {target("9")}).error(), su::kDeviceTargetRollback);
}

TEST(RollbackRules, ChannelAndConsole) {
    const auto accepted = channel_with(8, {}, "1.2.3");
    struct Case {
        const char* name;
        SignedChannel candidate;
        std::string want;  // empty: passes
    };
    auto without_console = [] {
        // Has a higher sequence and a Windows console, so the missing Linux console is what gets
        // it refused.
        SignedChannel c{kit::channel_now({kit::console_artifact(su::kKindWindows)}, su::unix_now_secs()), {}};
        c.manifest.sequence = 9;
        c.envelope = kit::sign_channel(c.manifest);
        return c;
    };
    auto substituted = [] {
        auto c = channel_with(9, {}, "1.2.3");
        // Replaces the hash of the Linux console, which channel_with puts first, and keeps its
        // version at 1.2.3. Signing again keeps envelope and manifest in step.
        c.manifest.artifacts[0].sha256 = std::string(64, 'd');
        c.envelope = kit::sign_channel(c.manifest);
        return c;
    };
    // The first two cases offer a newer console and still fail on the sequence, so a console
    // upgrade does not excuse a channel roll-back. At an equal sequence the payload must be the
    // same. With a higher sequence the console may stay the same file or get a newer version, but
    // one version may not stand for two files.
    const std::vector<Case> cases = {
        {"lower sequence", channel_with(7, {}, "1.2.4"), su::kChannelRollback},
        {"same sequence, other payload", channel_with(8, {}, "1.2.4"), su::kChannelRollback},
        {"same release", accepted, ""},
        {"Linux console dropped", without_console(), su::kConsolePlatformMissing},
        {"older console", channel_with(9, {}, "1.2.2"), su::kConsoleDowngrade},
        {"same console version, other file", substituted(), su::kConsoleDowngrade},
        {"newer console", channel_with(9, {}, "1.3.0"), ""},
    };
    for (const Case& c : cases) {
        auto out = su::check_channel_rollback(accepted.manifest, accepted.envelope, c.candidate.manifest,
                                              c.candidate.envelope);
        if (c.want.empty()) {
            EXPECT_TRUE(out) << c.name << ": " << out.error();
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_EQ(out.error(), c.want) << c.name;
        }
    }
}

namespace {

// Receipts of one receiver: a device manifest at 7 and 9 and a shard manifest at 7.
struct ReceiptFixture {
    test_support::TempDir dir;
    std::string device = kit::test_id("receipt device", "c3");
    fs::path device7, device9, shard7;

    // Throws on failure because the fixture calls it from its constructor, where gtest's fatal
    // assertions cannot be used.
    fs::path store(su::ReceiptKind kind, const SignedChannel& channel, const su::Envelope& child,
                   std::uint32_t sequence) {
        auto path = su::store_device_receipt(dir.path(), kind, device, sequence, child, channel.envelope);
        if (!path) throw std::runtime_error(path.error());
        return *path;
    }
    // Ties the device manifest to both the manifest and the envelope of its channel, so a child
    // belongs to the channel it was made from.
    su::Envelope device_child(const SignedChannel& c, const std::string& ota_sequence, std::uint8_t layout = 5) {
        auto p = kit::make_eota_package({.layout = layout, .device_id = device, .sequence = ota_sequence});
        return kit::sign_device(kit::device_manifest_for(c.manifest, c.envelope, device, {p.artifact}));
    }

    // Both device receipts carry layout 5. The shard receipt carries a chunked layout 7 package
    // for the same receiver at sequence 7, which clashes with the device receipt at 7.
    ReceiptFixture() {
        const auto seven = channel_with(7, {});
        const auto nine = channel_with(9, {});
        device7 = store(su::ReceiptKind::Device, seven, device_child(seven, "7"), 7);
        device9 = store(su::ReceiptKind::Device, nine, device_child(nine, "9"), 9);
        auto chunked = kit::make_eota_package({.layout = 7, .device_id = device, .sequence = "7", .chunked = true});
        // Splits the chunked package into a release and an entry; the shard manifest needs both.
        const auto piece = kit::shard_piece(chunked);
        const auto shard =
            kit::shard_manifest_for(seven.manifest, seven.envelope, device.substr(0, 2), {piece.release}, {piece.entry});
        shard7 = store(su::ReceiptKind::Shard, seven, kit::sign_shard(shard), 7);
    }
};

}  // namespace

TEST(DeviceReceipts, ConflictFoundWhateverTheListingOrder) {
    ReceiptFixture f;
    EXPECT_EQ(f.device7.filename().string().rfind("device-" + f.device + "-7-", 0), 0u);
    EXPECT_EQ(f.shard7.filename().string().rfind("shard-" + f.device + "-7-", 0), 0u);
    const auto state = state_in(f.dir.path());
    // The receipt at 9 stands first, between or after the two at 7. A fold that compared just with
    // the newest receipt so far would miss the clash once 9 had been seen, as in device9, shard7,
    // device7.
    const std::vector<std::vector<fs::path>> orders = {{f.device7, f.device9, f.shard7},
                                                       {f.device7, f.shard7, f.device9},
                                                       {f.device9, f.shard7, f.device7},
                                                       {f.shard7, f.device9, f.device7}};
    for (const auto& order : orders) {
        auto set = su::fold_device_receipts(state, f.device, "", order);
        ASSERT_FALSE(set) << order[0].filename();
        EXPECT_EQ(set.error(), su::kConflictingReceipts);
    }
    // The same result must come from the real folder, whose listing order is not fixed.
    auto listed = su::load_device_receipts(state, f.device, "");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), su::kConflictingReceipts);
}

TEST(DeviceReceipts, LoadBestCurrentAndIgnoredNames) {
    ReceiptFixture f;
    // Removes the clash at sequence 7, so the folder can load.
    fs::remove(f.shard7);
    // A copy under another name with the same sequence is the same receipt.
    fs::copy_file(f.device7, f.dir / ("device-" + f.device + "-7-copy.json"));
    // Neither this file nor the next is valid JSON, so the load would fail if it read them. One
    // has the wrong extension, the other names another receiver.
    std::ofstream(f.dir / ("device-" + f.device + "-5-x.txt")) << "not a receipt";
    std::ofstream(f.dir / ("device-" + kit::test_id("someone else") + "-5-x.json")) << "not ours";
    const auto receipt9 = common::json::read<su::DeviceReceipt>(read_all(f.device9), {.max_bytes = 1 << 20});
    ASSERT_TRUE(receipt9);

    // The payload of channel 9 tells the load which channel is current, so the matching receipt
    // comes back as current.
    auto set = su::load_device_receipts(state_in(f.dir.path()), f.device, receipt9->channel.payloadHex);
    ASSERT_TRUE(set) << set.error();
    // The receipts at 7 and 9 and the copy of 7: the copy is counted but is no conflict.
    EXPECT_EQ(set->receipts.size(), 3u);
    ASSERT_TRUE(set->best);
    EXPECT_EQ(set->best->sequence, 9u);
    EXPECT_EQ(set->best->kind, su::ReceiptKind::Device);
    ASSERT_EQ(set->best->targets.size(), 1u);
    ASSERT_TRUE(set->current);
    EXPECT_EQ(set->current->manifest, receipt9->manifest);
    // History is kept by receiver and layout. All three receipts have layout 5, so one entry
    // remains, holding the newest target.
    ASSERT_EQ(set->history.size(), 1u);
    EXPECT_EQ(set->history.begin()->second.eota->sequence, "9");

    // A malformed device id is refused by its form, although the folder has receipts.
    EXPECT_EQ(su::load_device_receipts(state_in(f.dir.path()), "c", "").error(), su::kInvalidDeviceIdentity);
}

TEST(DeviceReceipts, SizeCapsAndDamage) {
    struct Case {
        const char* prefix;
        std::size_t bytes;
        std::string want;
    };
    const std::string id = kit::test_id("caps");
    // A device receipt may have 524288 bytes and a shard receipt 8388608; one byte more is
    // oversized. Exactly at the shard cap the file is read and then fails as corrupt, since blanks
    // are not JSON.
    for (const Case& c : std::vector<Case>{{"device-", 524289, su::kOversizedReceipt},
                                           {"shard-", 8388609, su::kOversizedReceipt},
                                           {"shard-", 8388608, su::kCorruptReceipt},
                                           {"device-", 20, su::kCorruptReceipt}}) {
        test_support::TempDir dir;
        std::ofstream(dir / (c.prefix + id + "-1-x.json")) << std::string(c.bytes, ' ');
        auto set = su::load_device_receipts(state_in(dir.path()), id, "");
        ASSERT_FALSE(set) << c.prefix << c.bytes;
        EXPECT_EQ(set.error(), c.want) << c.prefix << c.bytes;
    }
}

TEST(DeviceReceipts, PruneOnlyWhenEveryLayoutIsCovered) {
    ReceiptFixture f;
    fs::remove(f.shard7);
    const auto nine = channel_with(9, {});
    auto state = state_in(f.dir.path());
    // History holds layouts 5 and 7 for this receiver.
    state.ota_history.emplace(std::make_pair(f.device, std::uint8_t{7}),
                              kit::make_eota_package({.layout = 7, .device_id = f.device, .sequence = "3"}).artifact);
    // Joins the history of the state with that of the receipts, so the set knows of layout 7
    // although both stored receipts carry layout 5.
    auto set = su::load_device_receipts(state, f.device, "");
    ASSERT_TRUE(set) << set.error();
    const auto layout5 = kit::make_eota_package({.layout = 5, .device_id = f.device, .sequence = "10"}).artifact;
    const auto layout7 = kit::make_eota_package({.layout = 7, .device_id = f.device, .sequence = "10"}).artifact;
    // Both receipts are older than 10, but the new targets leave out layout 7, so nothing may be
    // deleted: that would drop evidence for a layout without a successor.
    su::prune_device_receipts(*set, 10, f.dir / "new.json", {layout5}, su::ReceiptKind::Device);
    EXPECT_TRUE(fs::exists(f.device7));
    EXPECT_TRUE(fs::exists(f.device9));
    // With both layouts covered the older receipts may go. device9 is passed as the path of the
    // new receipt and is therefore kept, although its sequence 9 is below 10.
    su::prune_device_receipts(*set, 10, f.device9, {layout5, layout7}, su::ReceiptKind::Device);
    EXPECT_FALSE(fs::exists(f.device7));
    EXPECT_TRUE(fs::exists(f.device9));  // the new receipt itself stays
}
