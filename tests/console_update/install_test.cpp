// The install command's admission: the target arguments, the two locks only tried, and the
// console update owner with its guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_update/install.h"
#include "support/temp_dir.h"

namespace cu = console_update;

namespace {

// A digest in the accepted form: 64 hex digits that are not all zeros. Cases that test another
// argument use it so that the digest cannot be the reason for a refusal.
const std::string kSha(64, 'a');
// Both texts are joined with nothing between them, and the result is compared whole, so a refusal
// must carry the two parts in this order.
const std::string kRefused = std::string(cu::kInstallArgsInvalidText) + cu::kTargetChangedText;

TEST(InstallTarget, RefusesIncompleteOrInvalidArguments) {
    struct Case {
        const char* name;
        cu::InstallArgs args;
    };
    // Each row departs from an accepted target in one argument, so its refusal has a single cause.
    // The sequence can hold a fraction or a sign, which lets 6.5 and -1 reach the parser instead
    // of being rounded on the way in. 4294967296 is 2^32, the first value past 32 bits.
    const std::vector<Case> cases = {
        {"no version", {std::nullopt, 6, kSha}},
        {"no sequence", {"0.4.39", std::nullopt, kSha}},
        {"no digest", {"0.4.39", 6, std::nullopt}},
        {"not a version", {"0.4", 6, kSha}},
        {"sequence 0", {"0.4.39", 0, kSha}},
        {"sequence over 32 bits", {"0.4.39", 4294967296.0, kSha}},
        {"fractional sequence", {"0.4.39", 6.5, kSha}},
        {"negative sequence", {"0.4.39", -1, kSha}},
        {"63 digits", {"0.4.39", 6, std::string(63, 'a')}},
        {"65 digits", {"0.4.39", 6, std::string(65, 'a')}},
        {"all zeros", {"0.4.39", 6, std::string(64, '0')}},
        {"not hex", {"0.4.39", 6, std::string(63, 'a') + "g"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = cu::parse_install_target(c.args);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error(), kRefused);
    }
    // The other side of the limits: 4294967295 is the last sequence that fits 32 bits. The digest
    // may be upper case and comes back as given, not folded to lower case.
    const std::string upper(64, 'A');
    auto t = cu::parse_install_target({"0.4.39", 4294967295.0, upper});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->version, "0.4.39");
    EXPECT_EQ(t->sequence, 4294967295u);
    EXPECT_EQ(t->sha256, upper);
}

// Plays the backend lock without a real mutex: the flags choose the answer, and the owner word is
// compared before and after each body to count changes made under the lock.
class FakeBackend : public cu::BackendGate {
public:
    Try try_with_lock(const std::function<void(bool)>& body) override {
        // Busy is answered before Poisoned, and neither runs the body, so a refused try cannot
        // change the owner word.
        if (busy) return Try::Busy;
        if (poisoned) return Try::Poisoned;
        locked = true;
        const std::uint64_t before = flags ? flags->console_install_word.load() : 0;
        body(pages_use_receiver);
        // Only the values at both ends of the body are compared. Going from 0 to a ticket counts
        // once and from the ticket back to 0 counts once more, while a change made outside the
        // lock is not counted.
        if (flags && flags->console_install_word.load() != before) owner_changes_locked++;
        locked = false;
        return Try::Ran;
    }
    // Unlike the try above, this ignores busy and poisoned, so the body runs in each case.
    void with_lock(const std::function<void()>& body) override {
        locked = true;
        const std::uint64_t before = flags ? flags->console_install_word.load() : 0;
        body();
        if (flags && flags->console_install_word.load() != before) owner_changes_locked++;
        locked = false;
    }
    // Not owned. While it is null, both reads are skipped and the count below stays 0.
    cu::UpdateFlags* flags = nullptr;
    bool busy = false, poisoned = false, locked = false, pages_use_receiver = false;
    int owner_changes_locked = 0;
};

TEST(InstallAdmission, TakesTheOwnerAndTheGuardGivesItBack) {
    cu::UpdateFlags flags;
    FakeBackend backend;
    backend.flags = &flags;
    {
        auto guard = cu::admit_console_install(flags, backend);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_NE(guard->ticket(), 0u);
        EXPECT_EQ(flags.console_install_word.load(), guard->ticket());
        // Both locks are free again while the install runs.
        EXPECT_TRUE(flags.receiver_update_lock.try_lock());

        // The receiver lock taken by the check above was a temporary and is free again here. Were
        // it still held, this admission would answer kUpdateBusyText and say nothing about the
        // owner word.
        auto second = cu::admit_console_install(flags, backend);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), cu::kInstallRunningText);
        EXPECT_EQ(flags.console_install_word.load(), guard->ticket());
    }
    EXPECT_EQ(flags.console_install_word.load(), 0u);
    // Taken and given back, each under the backend lock.
    EXPECT_EQ(backend.owner_changes_locked, 2);

    {
        auto handed = cu::admit_console_install(flags, backend);
        ASSERT_TRUE(handed);
        // The guard still goes out of scope just below, but after this call its end no longer
        // clears the word.
        handed->mark_handed_over();
    }
    // The program is about to exit: the update stays marked as running.
    EXPECT_NE(flags.console_install_word.load(), 0u);
}

TEST(InstallAdmission, AnOlderGuardNeverClearsANewerOwner) {
    cu::UpdateFlags flags;
    FakeBackend backend;
    auto older = cu::admit_console_install(flags, backend);
    ASSERT_TRUE(older);
    const std::uint64_t newer = older->ticket() + 7;
    // The word now differs from the older guard's ticket. Moving that guard into a local that ends
    // at once runs its cleanup, which must leave the newer value in place.
    flags.console_install_word.store(newer);
    { auto gone = std::move(*older); }
    EXPECT_EQ(flags.console_install_word.load(), newer);
}

TEST(InstallAdmission, BusyLocksAndReceiverWorkRefuseWithoutTakingTheOwner) {
    struct Case {
        const char* name;
        std::string text;
    };
    for (const Case& c : std::vector<Case>{{"receiver lock held", cu::kUpdateBusyText},
                                           {"receiver lock poisoned", cu::kUpdateBusyText},
                                           {"receiver update working", cu::kReceiverBusyText},
                                           {"backend lock held", cu::kReceiverBusyText}}) {
        SCOPED_TRACE(c.name);
        cu::UpdateFlags flags;
        FakeBackend backend;
        const std::string name = c.name;
        // Kept in a variable so that the lock is still held during the admission below; the other
        // cases get an empty optional and hold nothing.
        auto held = name == "receiver lock held" ? flags.receiver_update_lock.try_lock()
                                                 : std::optional<common::PoisonMutex::Guard>{};
        if (name == "receiver lock poisoned") {
            // The exception leaves the block while the lock guard is alive, and that is what
            // poisons the lock. The catch only keeps the test going.
            try {
                auto g = flags.receiver_update_lock.lock();
                throw 1;
            } catch (int) {
            }
            ASSERT_TRUE(flags.receiver_update_lock.poisoned());
        }
        if (name == "receiver update working") flags.receiver_update_active = true;
        // Only the backend is busy and the receiver flag stays false, yet the expected text is the
        // receiver one. The guard check in the next test answers kWouldBlockText for the same
        // state.
        if (name == "backend lock held") backend.busy = true;
        auto guard = cu::admit_console_install(flags, backend);
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error(), c.text);
        EXPECT_EQ(flags.console_install_word.load(), 0u);
    }
}

TEST(InstallGuards, RefuseInTheirOrder) {
    test_support::TempDir tmp;
    struct Case {
        const char* name;
        std::function<void(cu::UpdateFlags&, FakeBackend&, cu::SerialLook&)> edit;
        std::string text;
    };
    // Two rows set a second obstacle to prove the order: a working receiver wins over a held
    // backend, and pages using the receiver win over an open serial port.
    const std::vector<Case> cases = {
        {"free", [](auto&, auto&, auto&) {}, ""},
        {"receiver working", [](cu::UpdateFlags& f, FakeBackend& b, cu::SerialLook&) {
             f.receiver_update_active = true;
             b.busy = true;
         }, cu::kReceiverBusyText},
        {"backend held", [](auto&, FakeBackend& b, auto&) { b.busy = true; }, cu::kWouldBlockText},
        {"backend poisoned", [](auto&, FakeBackend& b, auto&) { b.poisoned = true; }, cu::kPoisonedText},
        {"pages use the receiver", [](auto&, FakeBackend& b, cu::SerialLook& s) {
             b.pages_use_receiver = true;
             s = cu::SerialLook::PortOpen;
         }, cu::kReceiverInUseText},
        {"serial busy", [](auto&, auto&, cu::SerialLook& s) { s = cu::SerialLook::Busy; }, cu::kWouldBlockText},
        {"serial open", [](auto&, auto&, cu::SerialLook& s) { s = cu::SerialLook::PortOpen; }, cu::kSerialOpenText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cu::UpdateFlags flags;
        FakeBackend backend;
        cu::SerialLook look = cu::SerialLook::Free;
        c.edit(flags, backend, look);
        // The serial state is handed over as a callback that reads the local variable, so the
        // value set by the row's edit is what the check sees.
        auto s = cu::ensure_console_update_allowed(flags, tmp.path(), backend, [&] { return look; });
        if (c.text.empty()) EXPECT_TRUE(s) << s.error();
        else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), c.text);
        }
    }
}

}  // namespace
