// The install command's admission: the target arguments, the two locks only tried, and the
// console update owner with its guard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_update/install.h"

namespace cu = console_update;

namespace {

const std::string kSha(64, 'a');
const std::string kRefused = std::string(cu::kInstallArgsInvalidText) + cu::kTargetChangedText;

TEST(InstallTarget, RefusesIncompleteOrInvalidArguments) {
    struct Case {
        const char* name;
        cu::InstallArgs args;
    };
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
    const std::string upper(64, 'A');
    auto t = cu::parse_install_target({"0.4.39", 4294967295.0, upper});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->version, "0.4.39");
    EXPECT_EQ(t->sequence, 4294967295u);
    EXPECT_EQ(t->sha256, upper);
}

class FakeBackend : public cu::BackendGate {
public:
    bool try_with_lock(const std::function<void()>& body) override {
        if (busy) return false;
        locked = true;
        body();
        locked = false;
        return true;
    }
    void with_lock(const std::function<void()>& body) override {
        locked = true;
        body();
        locked = false;
    }
    void set_console_update(bool on) override {
        EXPECT_TRUE(locked);
        flag = on;
    }
    bool busy = false, locked = false, flag = false;
};

TEST(InstallAdmission, TakesTheOwnerAndTheGuardGivesItBack) {
    cu::UpdateFlags flags;
    FakeBackend backend;
    {
        auto guard = cu::admit_console_install(flags, backend);
        ASSERT_TRUE(guard) << guard.error();
        EXPECT_NE(guard->ticket(), 0u);
        EXPECT_EQ(flags.console_install_word.load(), guard->ticket());
        EXPECT_TRUE(backend.flag);
        // Both locks are free again while the install runs.
        EXPECT_TRUE(flags.receiver_update_lock.try_lock());

        auto second = cu::admit_console_install(flags, backend);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), cu::kInstallRunningText);
        EXPECT_EQ(flags.console_install_word.load(), guard->ticket());
        EXPECT_TRUE(backend.flag);
    }
    EXPECT_EQ(flags.console_install_word.load(), 0u);
    EXPECT_FALSE(backend.flag);

    {
        auto handed = cu::admit_console_install(flags, backend);
        ASSERT_TRUE(handed);
        handed->mark_handed_over();
    }
    // The program is about to exit: the update stays marked as running.
    EXPECT_NE(flags.console_install_word.load(), 0u);
    EXPECT_TRUE(backend.flag);
}

TEST(InstallAdmission, AnOlderGuardNeverClearsANewerOwner) {
    cu::UpdateFlags flags;
    FakeBackend backend;
    auto older = cu::admit_console_install(flags, backend);
    ASSERT_TRUE(older);
    const std::uint64_t newer = older->ticket() + 7;
    flags.console_install_word.store(newer);
    { auto gone = std::move(*older); }
    EXPECT_EQ(flags.console_install_word.load(), newer);
    EXPECT_TRUE(backend.flag);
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
        auto held = name == "receiver lock held" ? flags.receiver_update_lock.try_lock()
                                                 : std::optional<common::PoisonMutex::Guard>{};
        if (name == "receiver lock poisoned") {
            try {
                auto g = flags.receiver_update_lock.lock();
                throw 1;
            } catch (int) {
            }
            ASSERT_TRUE(flags.receiver_update_lock.poisoned());
        }
        if (name == "receiver update working") flags.receiver_update_active = true;
        if (name == "backend lock held") backend.busy = true;
        auto guard = cu::admit_console_install(flags, backend);
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error(), c.text);
        EXPECT_EQ(flags.console_install_word.load(), 0u);
        EXPECT_FALSE(backend.flag);
    }
}

}  // namespace
