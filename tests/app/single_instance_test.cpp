// Single instance: the hand-over message, the guard's socket and its refusals, and a real second
// start of the program handing over to a running instance.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/linux/single_instance_socket.h"
#include "app/single_instance.h"
#include "support/temp_dir.h"

namespace app {
namespace {

using namespace std::string_literals;

// `working_dir` and `args` matter only when `decoded` is true; the loop skips them otherwise.
struct CodecCase {
    const char* name;
    std::uint32_t kind;
    std::string data;
    bool decoded;
    std::string working_dir;
    std::vector<std::string> args;
};

TEST(HandOverMessage, DecodesBothKindsAndRefusesOthers) {
    // The `s` suffix keeps the NULs inside the data, where a plain literal converted to a string
    // would end at the first one. Don't put a digit right after `\0`, because the two would be
    // read as one octal escape.
    const std::vector<CodecCase> cases = {
        {"folder then NUL-separated arguments", kHandOverKind, "/home/u\0/opt/tovren\0--x"s, true, "/home/u",
         {"/opt/tovren", "--x"}},
        {"a bar inside an argument stays", kHandOverKind, "/w\0/p\0a|b"s, true, "/w", {"/p", "a|b"}},
        {"unreadable folder is empty", kHandOverKind, "\0/p"s, true, "", {"/p"}},
        {"empty arguments are kept", kHandOverKind, "/w\0/p\0\0"s, true, "/w", {"/p", "", ""}},
        {"invalid UTF-8 is replaced", kHandOverKind, "/w\0/p\xff"s, true, "/w", {"/p\xEF\xBF\xBD"}},
        {"older kind splits at bars up to the first NUL", kLegacyHandOverKind, "C:\\w|C:\\p.exe|--background\0junk"s,
         true, "C:\\w", {"C:\\p.exe", "--background"}},
        {"older kind without a NUL", kLegacyHandOverKind, "C:\\w"s, true, "C:\\w", {}},
        {"other kinds are not hand-overs", 7, "/w\0/p"s, false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = decode_hand_over(c.kind, c.data);
        ASSERT_EQ(message.has_value(), c.decoded);
        if (!message) continue;
        EXPECT_EQ(message->working_dir, c.working_dir);
        EXPECT_EQ(message->args, c.args);
    }
}

TEST(HandOverMessage, EncodesWhatDecodes) {
    HandOver m{"/home/u/dir with space", {"/opt/tovren", "a|b", "", "--background"}};
    auto data = encode_hand_over(m);
    // The empty argument shows up as two NULs in a row, so it isn't lost, and the bar needs no
    // escaping because only NUL separates.
    EXPECT_EQ(data, "/home/u/dir with space\0/opt/tovren\0a|b\0\0--background"s);
    auto back = decode_hand_over(kHandOverKind, data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->working_dir, m.working_dir);
    EXPECT_EQ(back->args, m.args);
}

TEST(HandOverMessage, OversizedLineKeepsProgramAndBackgroundFlag) {
    // One argument already fills the whole allowance, so with the folder and program added the
    // line can't fit.
    const std::string huge(kMaxHandOverBytes, 'x');
    for (bool background : {true, false}) {
        SCOPED_TRACE(background ? "with --background" : "without");
        HandOver m{"/w", {"/opt/tovren", huge}};
        if (background) m.args.push_back("--background");
        auto data = encode_hand_over(m);
        EXPECT_LE(data.size(), kMaxHandOverBytes);
        auto back = decode_hand_over(kHandOverKind, data);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->working_dir, "/w");
        // The long argument is dropped whole and not cut, because a shortened argument would be a
        // different one. The flag is kept because it decides whether the running instance opens
        // its window.
        std::vector<std::string> expected{"/opt/tovren"};
        if (background) expected.push_back("--background");
        EXPECT_EQ(back->args, expected);
    }
}

TEST(SecondInstance, OpensTheWindowUnlessBackground) {
    // Only the exact text `--background` holds the window back, at any place after the program.
    // `--background=1` and the upper-case form don't count, and an empty list opens the window
    // too.
    struct Case {
        std::vector<std::string> args;
        int opens;
    } cases[] = {
        {{"/p"}, 1},
        {{"/p", "--offline"}, 1},
        {{"/p", "--background"}, 0},
        {{"/p", "--x", "--background"}, 0},
        {{"/p", "--background=1"}, 1},
        {{"/p", "--BACKGROUND"}, 1},
        {{}, 1},
    };
    for (const auto& c : cases) {
        int opens = 0;
        // The window's failure is ignored.
        on_second_instance(HandOver{"/w", c.args}, [&]() -> std::optional<std::string> {
            ++opens;
            // Returned on every call to show that an error from the opener neither throws nor
            // leads to a second try.
            return "window failed";
        });
        EXPECT_EQ(opens, c.opens) << (c.args.empty() ? "" : c.args.back());
    }
}

TEST(PeerCheck, OnlyTheSameUserIsHeard) {
    // The second field has to equal the last argument. A matching third field doesn't help (1001
    // with 1000 is refused), and user 0 gets no exception in either direction.
    EXPECT_TRUE(peer_allowed(PeerCred{123, 1000, 1000}, 1000));
    EXPECT_FALSE(peer_allowed(PeerCred{123, 1001, 1000}, 1000));
    EXPECT_FALSE(peer_allowed(PeerCred{123, 0, 0}, 1000));
    EXPECT_FALSE(peer_allowed(PeerCred{123, 1000, 1000}, 0));
}

// What the running instance heard, waited for across the guard's thread.
class Inbox {
public:
    // The sink captures `this`, so the inbox must outlive the guard that calls it. In `GuardTest`
    // the inbox is a fixture member and the guards are locals, which keeps that order.
    std::function<void(HandOver)> sink() {
        return [this](HandOver m) {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(m));
            cv_.notify_all();
        };
    }
    // Waits until `n` messages arrived (at most 15 s, so a fault cannot hang the test).
    std::vector<HandOver> wait_for(std::size_t n) {
        // Returns at once if enough messages are already there, since the condition is checked
        // before waiting. After a timeout it returns fewer than `n`, so callers must check the
        // size. The result is a copy and can be read without the lock.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(15), [&] { return messages_.size() >= n; });
        return messages_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    // Guards `messages_`, which the guard's thread fills while the test thread reads.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<HandOver> messages_;
};

class GuardTest : public ::testing::Test {
protected:
    // The mode is set explicitly because the folder's mode after creation depends on the umask,
    // and a folder open to others makes `claim` refuse its job.
    void SetUp() override {
        dir_ = tmp_ / "run";
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0700);
    }
    std::filesystem::path socket_path() const { return dir_ / kSingleInstanceSocketName; }

    // A raw client: connects, sends `bytes`, and returns the answer byte (-1 for none).
    int send_raw(const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket_path().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            // Differs from -1, so a failed connect can't pass for a guard that dropped the frame
            // without answering.
            return -2;
        }
        // Bounds the wait for an answer to 5 s, so a guard that stays silent can't hang the test.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        unsigned char ack = 0;
        // Anything but exactly one byte counts as no answer, whether the guard closed the
        // connection or the time ran out.
        int got = ::recv(fd, &ack, 1, 0) == 1 ? ack : -1;
        ::close(fd);
        return got;
    }

    test_support::TempDir tmp_;
    std::filesystem::path dir_;
    Inbox inbox_;
};

TEST_F(GuardTest, SecondClaimHandsOverToTheFirst) {
    auto first = SingleInstanceSocket::claim(dir_, HandOver{"/a", {"/p"}}, inbox_.sink());
    ASSERT_EQ(first.role, SingleInstanceSocket::Role::Primary) << first.note;
    ASSERT_TRUE(first.guard && first.guard->listening());
    // The empty sink is enough, since a start that hands over never receives messages itself.
    auto second = SingleInstanceSocket::claim(dir_, HandOver{"/b", {"/p", "--background", "x|y"}}, {});
    EXPECT_EQ(second.role, SingleInstanceSocket::Role::HandedOver) << second.note;
    EXPECT_FALSE(second.guard);
    auto got = inbox_.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].working_dir, "/b");
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"/p", "--background", "x|y"}));

    // Once the first lets go, the next start is the running instance itself.
    first.guard->release();
    // Releasing must remove the socket file too, not only stop listening.
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    auto third = SingleInstanceSocket::claim(dir_, HandOver{"/c", {"/p"}}, {});
    EXPECT_EQ(third.role, SingleInstanceSocket::Role::Primary);
}

TEST_F(GuardTest, LeftoversOfAnEndedInstanceAreReplaced) {
    for (const char* kind : {"socket", "file"}) {
        SCOPED_TRACE(kind);
        if (std::string_view(kind) == "socket") {
            // A socket bound and then abandoned, as a crashed instance leaves it.
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, socket_path().c_str());
            // `bind` creates the file and closing the descriptor doesn't remove it, so the path
            // stays behind with nobody listening.
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);
        } else {
            // Here the path is an ordinary file, so the guard has to replace something that isn't
            // even a socket.
            int fd = ::open(socket_path().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ::close(fd);
        }
        ASSERT_TRUE(std::filesystem::exists(socket_path()));
        auto first = SingleInstanceSocket::claim(dir_, HandOver{"/a", {"/p"}}, inbox_.sink());
        ASSERT_EQ(first.role, SingleInstanceSocket::Role::Primary);
        // Being primary isn't enough: `listening` shows that the leftover was cleared and a new
        // socket bound in its place.
        EXPECT_TRUE(first.guard->listening()) << first.note;
        auto second = SingleInstanceSocket::claim(dir_, HandOver{"/b", {"/p"}}, {});
        EXPECT_EQ(second.role, SingleInstanceSocket::Role::HandedOver);
        // Ends this round's guard before the next leftover is put at the same path.
        first.guard.reset();
    }
    // One message per round: the primary's own line is never delivered to itself.
    EXPECT_EQ(inbox_.wait_for(2).size(), 2u);
}

TEST_F(GuardTest, HeldLockWithoutSocketStartsAnOrdinaryInstance) {
    // The running instance has its lock but no socket yet: the start goes on, without waiting.
    int lock = ::open((dir_ / kSingleInstanceLockName).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // `flock` locks belong to the open file description, so this separate open conflicts with the
    // one in `claim` even though both are in the same process.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto claim = SingleInstanceSocket::claim(dir_, HandOver{"/a", {"/p"}}, {});
    EXPECT_EQ(claim.role, SingleInstanceSocket::Role::Ordinary);
    EXPECT_FALSE(claim.guard);
    ::close(lock);
}

TEST_F(GuardTest, FullBacklogOfTheRunningInstanceIsWaitedOut) {
    // A running instance that is busy: its lock is held and its listener takes no connection yet.
    int lock = ::open((dir_ / kSingleInstanceLockName).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // Taking the lock by hand makes the claim see a running instance, while the test keeps control
    // of when connections are accepted.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Linux still queues a connection with a backlog of 0, so the loop below needs only a few
    // connects to fill it.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    // Non-blocking connects fill the queue until one fails with EAGAIN, the sign that it is full.
    // A blocking connect would hang there. The limit of 16 only keeps the loop finite.
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());

    std::atomic<bool> claimed{false};
    SingleInstanceSocket::Claim claim;
    // `claim` is written on this thread and must not be read before the join; `claimed` is atomic
    // because it is read earlier.
    std::thread second([&] {
        claim = SingleInstanceSocket::claim(dir_, HandOver{"/b", {"/p"}}, {});
        claimed = true;
    });
    // Give the start time to meet the full backlog, then make room and take its message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Sampled before any room is made, so true means the start gave up while the backlog was still
    // full.
    const bool ended_early = claimed.load();
    // Accepts as many connections as there are fillers. They were queued first, so the next one to
    // arrive is the start's own.
    for (std::size_t i = 0; i < fillers.size(); ++i) ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    std::string frame;
    pollfd pfd{listener, POLLIN, 0};
    // Skipped when the start has already ended, since no connection would come and the poll would
    // use up its 15 s.
    if (!ended_early && ::poll(&pfd, 1, 15000) == 1) {
        int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        timeval tv{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string expected = hand_over_frame(kHandOverKind, "/b\0/p"s);
        // `MSG_WAITALL` reads up to this size, so the message is complete even if it arrives in
        // pieces. A short read clears the frame, and the comparison at the end then fails.
        frame.resize(expected.size());
        if (::recv(conn, frame.data(), frame.size(), MSG_WAITALL) != static_cast<ssize_t>(frame.size())) frame.clear();
        (void)!::send(conn, &kHandOverAck, 1, MSG_NOSIGNAL);
        ::close(conn);
    }
    // Joined before any check, so that `claim` is final and no assertion can leave a running
    // thread behind.
    second.join();
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    ::close(lock);
    EXPECT_FALSE(ended_early) << "the start gave up on a busy running instance";
    EXPECT_EQ(claim.role, SingleInstanceSocket::Role::HandedOver) << claim.note;
    EXPECT_EQ(frame, hand_over_frame(kHandOverKind, "/b\0/p"s));
}

TEST_F(GuardTest, FolderOpenToOthersIsNotTrusted) {
    ::chmod(dir_.c_str(), 0755);
    auto claim = SingleInstanceSocket::claim(dir_, HandOver{"/a", {"/p"}}, inbox_.sink());
    EXPECT_EQ(claim.role, SingleInstanceSocket::Role::Ordinary);
    // The refusal comes before anything is created: no socket may appear in a folder that others
    // can enter.
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(GuardTest, FramesOverTheSocket) {
    auto first = SingleInstanceSocket::claim(dir_, HandOver{"/a", {"/p"}}, inbox_.sink());
    ASSERT_TRUE(first.guard && first.guard->listening());
    // `ack` is what `send_raw` returns, with -1 for no answer. The over-the-cap frame keeps the
    // first four bytes of a good one and adds 01 00 10 00, which read low byte first is a length
    // of 0x100001, or 1,048,577. It must be dropped on that number alone, as no such data follows.
    struct Case {
        const char* name;
        std::string frame;
        int ack;
        bool delivered;
    } cases[] = {
        {"current kind", hand_over_frame(kHandOverKind, "/w\0/p\0--background"s), kHandOverAck, true},
        {"older kind", hand_over_frame(kLegacyHandOverKind, "/w|/p|--background"s), kHandOverAck, true},
        {"unknown kind is answered and ignored", hand_over_frame(9, "/w\0/p"s), kHandOverAck, false},
        {"over the cap is dropped unanswered",
         hand_over_frame(kHandOverKind, "x").substr(0, 4) + "\x01\x00\x10\x00"s, -1, false},
        {"cut short is dropped unanswered", hand_over_frame(kHandOverKind, "/w\0/p"s).substr(0, 10), -1, false},
    };
    // Counts only delivered frames, so it runs 1, 2, 2, 2, 2 over the cases. A refused frame must
    // leave the inbox as it was.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_raw(c.frame), c.ack);
        if (c.delivered) ++expected;
        EXPECT_EQ(inbox_.wait_for(expected).size(), expected);
    }
    auto got = inbox_.wait_for(2);
    // Index 1 is the message of the older kind, so its bars must have been split into the same
    // arguments that NULs give.
    EXPECT_EQ(got[1].args, (std::vector<std::string>{"/p", "--background"}));
    // A peer that connects and says nothing holds the guard only until its deadline.
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Connects behind the silent peer, so it gets its answer only once the guard has given up on
    // that one.
    auto later = SingleInstanceSocket::claim(dir_, HandOver{"/later", {"/p"}}, {});
    EXPECT_EQ(later.role, SingleInstanceSocket::Role::HandedOver);
    // Everything before was handled when the later start got its answer: nothing else came through.
    auto all = inbox_.wait_for(3);
    // Two delivered frames and this start make three. The unknown, oversized and shortened frames
    // would show up here if they had come through late.
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(all.back().working_dir, "/later");
    ::close(silent);
}

// The program itself as the second start: it hands over and ends with 0 before it needs a display.
TEST_F(GuardTest, SecondStartOfTheProgramHandsOverAndEndsWithZero) {
    // Comes before the fork so that the child inherits the folders and looks for the running
    // instance in the same place as this test.
    tmp_.use_for_xdg();
    const auto runtime = tmp_ / "runtime" / "com.tovren.console.native";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto first = SingleInstanceSocket::claim(runtime, HandOver{"/a", {"/p"}}, inbox_.sink());
    ASSERT_TRUE(first.guard && first.guard->listening()) << first.note;
    // The space in the name checks that the folder is passed on as one piece.
    const auto work = tmp_ / "work dir";
    std::filesystem::create_directories(work);

    struct Case {
        std::vector<std::string> args;
        int opens;
    } cases[] = {{{"a|b"}, 1}, {{"--background"}, 0}};
    std::size_t n = 0;
    for (const auto& c : cases) {
        // Owns the argument texts. `argv` only points into these strings, so it is filled after
        // the last insert, which might move them.
        std::vector<std::string> storage{TOVREN_CONSOLE_EXE};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        // The child may only exec or `_exit`; returning would run the rest of the tests a second
        // time. Codes 126 and 127 mark a failed chdir or exec, so neither can pass for the
        // expected 0.
        if (pid == 0) {
            if (::chdir(work.c_str()) != 0) ::_exit(126);
            // Without a display an instance that did not hand over fails with 1.
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        // Checked first because the exit status has a meaning only for a normal exit, not for a
        // child ended by a signal.
        ASSERT_TRUE(WIFEXITED(wstatus));
        EXPECT_EQ(WEXITSTATUS(wstatus), 0);
        auto got = inbox_.wait_for(++n);
        ASSERT_EQ(got.size(), n);
        // The folder was changed only in the child, so this value must come from the second
        // start's own working directory.
        EXPECT_EQ(got.back().working_dir, work.string());
        // The list includes the program path as its first entry, and "a|b" arrives unsplit.
        EXPECT_EQ(got.back().args, storage);
        int opens = 0;
        on_second_instance(got.back(), [&]() -> std::optional<std::string> {
            ++opens;
            return std::nullopt;
        });
        // Feeds the message as received to the handler, so the whole way from command line to
        // window is covered: "a|b" opens it once, `--background` not at all.
        EXPECT_EQ(opens, c.opens);
    }
}

}  // namespace
}  // namespace app
