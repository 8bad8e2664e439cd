// Preloaded into a helper run by the crash tests: kills the process at one named file operation,
// before or after it, so every step of a replacement can be cut without a hook in the program.
//   TOVREN_CRASH_OP    rename | link | unlink | create (exclusive) | spawn
//   TOVREN_CRASH_PATH  a text the operation's path must contain (the new name for rename and
//                      link, the program for spawn)
//   TOVREN_CRASH_NTH   which matching call, from 1
//   TOVREN_CRASH_WHEN  before | after | fail (the call fails with EPERM instead, nobody is killed)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int seen;

// The path as the caller meant it: a name relative to a folder descriptor gets that folder.
static void full_path(int dirfd, const char* name, char* out, size_t size) {
    if (!name) {
        out[0] = 0;
        return;
    }
    if (name[0] == '/' || dirfd == AT_FDCWD) {
        snprintf(out, size, "%s", name);
        return;
    }
    char link[64], dir[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n < 0) n = 0;
    dir[n] = 0;
    snprintf(out, size, "%s/%s", dir, name);
}

// Whether this call is the one to cut.
static int chosen(const char* op, int dirfd, const char* name) {
    const char* want = getenv("TOVREN_CRASH_OP");
    const char* text = getenv("TOVREN_CRASH_PATH");
    if (!want || strcmp(want, op) != 0) return 0;
    char path[PATH_MAX + 256];
    full_path(dirfd, name, path, sizeof path);
    if (text && !strstr(path, text)) return 0;
    const char* nth = getenv("TOVREN_CRASH_NTH");
    return ++seen == (nth ? atoi(nth) : 1);
}

static int after(void) {
    const char* when = getenv("TOVREN_CRASH_WHEN");
    return when && strcmp(when, "after") == 0;
}

static int fails(void) {
    const char* when = getenv("TOVREN_CRASH_WHEN");
    return when && strcmp(when, "fail") == 0;
}

static void die(void) { kill(getpid(), SIGKILL); }

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

#define CUT(op, dirfd, path, call)            \
    do {                                      \
        if (chosen(op, dirfd, path)) {        \
            if (fails()) {                    \
                errno = EPERM;                \
                return -1;                    \
            }                                 \
            if (!after()) die();              \
            __typeof__(call) r_ = (call);     \
            die();                            \
            return r_;                        \
        }                                     \
        return (call);                        \
    } while (0)

int rename(const char* a, const char* b) { CUT("rename", AT_FDCWD, b, REAL(rename)(a, b)); }
int renameat(int fa, const char* a, int fb, const char* b) {
    CUT("rename", fb, b, REAL(renameat)(fa, a, fb, b));
}
int renameat2(int fa, const char* a, int fb, const char* b, unsigned flags) {
    CUT("rename", fb, b, REAL(renameat2)(fa, a, fb, b, flags));
}
int link(const char* a, const char* b) { CUT("link", AT_FDCWD, b, REAL(link)(a, b)); }
int linkat(int fa, const char* a, int fb, const char* b, int flags) {
    CUT("link", fb, b, REAL(linkat)(fa, a, fb, b, flags));
}
int unlink(const char* p) { CUT("unlink", AT_FDCWD, p, REAL(unlink)(p)); }
int unlinkat(int fd, const char* p, int flags) { CUT("unlink", fd, p, REAL(unlinkat)(fd, p, flags)); }

static int exclusive(int flags) { return (flags & O_CREAT) && (flags & O_EXCL); }

static mode_t mode_arg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0; }

int open(const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (exclusive(flags)) CUT("create", AT_FDCWD, p, REAL(open)(p, flags, m));
    return REAL(open)(p, flags, m);
}
int open64(const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (exclusive(flags)) CUT("create", AT_FDCWD, p, REAL(open64)(p, flags, m));
    return REAL(open64)(p, flags, m);
}
int openat(int fd, const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (exclusive(flags)) CUT("create", fd, p, REAL(openat)(fd, p, flags, m));
    return REAL(openat)(fd, p, flags, m);
}
int openat64(int fd, const char* p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_arg(flags, ap);
    va_end(ap);
    if (exclusive(flags)) CUT("create", fd, p, REAL(openat64)(fd, p, flags, m));
    return REAL(openat64)(fd, p, flags, m);
}
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* fa, const posix_spawnattr_t* at,
                char* const argv[], char* const envp[]) {
    CUT("spawn", AT_FDCWD, path, REAL(posix_spawn)(pid, path, fa, at, argv, envp));
}
