// Platform layer: ksyslog (syslog(3), standard error, a test capture hook) and
// the preformatted last words of a fatal signal, the handle table of robust
// timed mutexes (created and recovered under table_lock), child programs over
// close-on-exec pipes started with posix_spawn (the stream-to-child table is
// guarded by child_lock), threads, priorities and the millisecond clock, and
// what tasks and descriptors the process may still have.
#include "support/platform.h"
#include "support/test_hooks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define KORVAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVAN_TSAN 1
#endif
#endif
#ifdef KORVAN_TSAN
#include <sanitizer/tsan_interface.h>
#endif

extern char **environ;

// --- Logging ---------------------------------------------------------------

static std::atomic<int> log_to_stderr{0};
static std::atomic<int> errors_to_stderr{0};
static std::atomic<void (*)(int, const char *)> log_capture{nullptr};
static char log_ident[64] = "korvan";   // openlog keeps the pointer
static int log_facility = LOG_USER;
static int log_options = 0;

static void format_last_words();

void log_open(const char *ident, int options, int facility)
{
    snprintf(log_ident, sizeof log_ident, "%s", ident ? ident : "korvan");
    log_facility = facility;
    log_options = options;
    if (options & LOG_PERROR)
        log_to_stderr = 1;
    // Standard error gets our own one-line records, never the library's copy.
    openlog(log_ident, options & ~LOG_PERROR, facility);
    format_last_words();
}

void log_set_stderr(int on) { log_to_stderr = on ? 1 : 0; }
void log_set_stderr_errors(int on) { errors_to_stderr = on ? 1 : 0; }

void log_set_capture(void (*fn)(int level, const char *text)) { log_capture = fn; }

// Writes all of data with write(2) alone (async-signal-safe); stops at an error.
static void write_all(int fd, const char *p, size_t left)
{
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= (size_t)n;
    }
}

// A record's line on standard error. Line ends inside the text become blanks:
// one record, one line.
static std::string stderr_line(int level, const char *text)
{
    std::string out = "korvan[" + std::to_string((long)getpid()) + "]: <" +
                      std::to_string(level) + "> ";
    for (const char *p = text; *p; p++)
        out += (*p == '\n' || *p == '\r') ? ' ' : *p;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out + '\n';
}

// One record on standard error in a single write, so that lines of different
// threads never mix.
static void stderr_record(int level, const char *text)
{
    std::string out = stderr_line(level, text);
    write_all(STDERR_FILENO, out.data(), out.size());
}

// Longest record text: values a peer sends (header lines of a megabyte) are
// cut here, so that one article can not flood the log or stall its thread on
// the console that syslog(3) falls back to.
static const size_t LOG_RECORD_MAX = 8192;

void kvsyslog(int level, const char *fmt, va_list ap)
{
    int saved_errno = errno;   // keeps %m meaningful in every copy
    void (*capture)(int, const char *) = log_capture;
    char text[LOG_RECORD_MAX + 1];
    va_list aq;
    va_copy(aq, ap);
    if (vsnprintf(text, sizeof text, fmt, aq) < 0)
        snprintf(text, sizeof text, "%s", fmt);
    va_end(aq);
    if (capture)
        capture(level, text);
    if (log_to_stderr || (errors_to_stderr && level <= LOG_ERR))
        stderr_record(level, text);
    // While a test captures records they stay out of the system log.
    if (!capture)
        syslog(level, "%s", text);
    errno = saved_errno;
}

void ksyslog(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    kvsyslog(level, fmt, ap);
    va_end(ap);
}

// --- Last words --------------------------------------------------------------
// Formatted here, outside any signal handler; written by write_last_words with
// nothing but write(2). The system log gets its record over a datagram socket
// of our own to /dev/log, the one local syslog daemons read.

namespace {
struct last_words_text {
    char data[512];
    size_t len;
};
}

static int last_level = LOG_ERR;
static char last_text[256];
static last_words_text last_plain, last_record, last_syslog;
static int last_log_fd = -1;

static void set_words(last_words_text *w, const std::string &text)
{
    w->len = text.size() < sizeof w->data ? text.size() : sizeof w->data;
    memcpy(w->data, text.data(), w->len);
}

static void format_last_words()
{
    if (!last_text[0])
        return;
    std::string text = last_text;
    set_words(&last_plain, "\n" + text + "\n");
    set_words(&last_record, stderr_line(last_level, last_text));
    std::string tag = log_ident;
    if (log_options & LOG_PID)
        tag += "[" + std::to_string((long)getpid()) + "]";
    set_words(&last_syslog, "<" + std::to_string(log_facility | last_level) + ">" + tag + ": " + text);
    if (last_log_fd < 0) {
        // Never blocks: a daemon that reads nothing costs the record, not the exit.
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", "/dev/log");
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
        last_log_fd = fd;
    }
}

void set_last_words(int level, const char *text)
{
    last_level = level;
    snprintf(last_text, sizeof last_text, "%s", text ? text : "");
    format_last_words();
}

void write_last_words()
{
    int saved_errno = errno;
    write_all(STDERR_FILENO, last_plain.data, last_plain.len);
    if (log_to_stderr.load())
        write_all(STDERR_FILENO, last_record.data, last_record.len);
    if (last_log_fd >= 0)
        write_all(last_log_fd, last_syslog.data, last_syslog.len);
    errno = saved_errno;
}

// --- Mutexes ---------------------------------------------------------------
// A handle is an index into the table, never reused, so a stale handle can not
// reach a newer mutex. Requests and releases touch only the slot's own atomics
// and its pthread mutex; table_lock serialises creation, destruction and the
// recovery after an owner died. A slot is never freed (a thread may be about
// to lock it): once dead and unused it is only marked gone.

namespace {
struct mutex_slot {
    pthread_mutex_t mutex;
    std::atomic<bool> dead{false};      // destroyed or replaced
    std::atomic<bool> gone{false};      // dead and unused: releases fail
    std::atomic<int> waiters{0};        // threads inside a request on this slot
    std::atomic<int> depth{0};          // lock depth of the owner
    std::atomic<long> owner{0};         // thread token of the owner, 0 none
    std::atomic<mutex_handle> replaced_by{-1};
};
}

static constexpr int MAX_MUTEXES = 1 << 20;
static std::mutex table_lock;
static std::atomic<mutex_slot *> mutex_table[MAX_MUTEXES];
static std::atomic<int> mutex_count{0};

// This thread's owner token (never 0).
static long self_token()
{
    static std::atomic<long> next{0};
    thread_local long token = ++next;
    return token;
}

// Marks a dead slot gone once nobody uses it; table_lock held.
static void reap_slot(mutex_slot *s)
{
    if (s->dead && s->waiters == 0 && s->depth == 0)
        s->gone = true;
}

// Creates a slot; table_lock held. Returns the handle, or -1 with the code in *err.
static mutex_handle new_slot(int *err)
{
    int n = mutex_count.load();
    if (n >= MAX_MUTEXES) {
        *err = EAGAIN;
        return -1;
    }
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    mutex_slot *s = nullptr;
    if (rc == 0) {
        s = new mutex_slot;
        rc = pthread_mutex_init(&s->mutex, &attr);
        if (rc != 0) {
            delete s;
            s = nullptr;
        }
    }
    pthread_mutexattr_destroy(&attr);
    if (!s) {
        *err = rc;
        return -1;
    }
    mutex_table[n].store(s);
    mutex_count.store(n + 1);
    return (mutex_handle)n;
}

mutex_handle create_mutex()
{
    int err = 0;
    mutex_handle h;
    {
        std::lock_guard<std::mutex> g(table_lock);
        h = new_slot(&err);
    }
    if (h < 0)
        ksyslog(LOG_ERR, "Error %u (DosCreateMutexSem)", (unsigned)err);
    return h;
}

// The slot of a handle, or nullptr.
static mutex_slot *find_slot(mutex_handle h)
{
    if (h < 0 || h >= mutex_count.load())
        return nullptr;
    return mutex_table[h].load();
}

void destroy_mutex(mutex_handle h)
{
    std::lock_guard<std::mutex> g(table_lock);
    mutex_slot *s = find_slot(h);
    if (!s || s->dead) {
        ksyslog(LOG_NOTICE, "Bad mutex destroy");
        return;
    }
    s->dead = true;
    reap_slot(s);
}

// A store keeps its lock for a few microseconds, less than a sleep and the
// wake-up cost a waiter, so a waiter first spins this long. Not on a single
// CPU, where the holder can not run meanwhile.
static constexpr long SPIN_NS = 30000;

static bool spinning_helps()
{
    static const bool many = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }();
    return many;
}

static inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

static long elapsed_ns(const struct timespec &from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1000000000L + (now.tv_nsec - from.tv_nsec);
}

// Spins up to SPIN_NS for a held slot: watches its owner field (no write to
// the shared line while it is held) and tries the lock when it looks free.
// EBUSY when the time ran out; else what the try gave (0, EOWNERDEAD, ...).
static int spin_slot(mutex_slot *s)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (int i = 0; i < 64; i++) {
            cpu_pause();
            if (s->owner.load(std::memory_order_relaxed) != 0)
                continue;
            int rc = pthread_mutex_trylock(&s->mutex);
            if (rc != EBUSY)
                return rc;
        }
        if (elapsed_ns(start) >= SPIN_NS)
            return EBUSY;
    }
}

// Waits for the mutex until the monotonic time until. ThreadSanitizer does
// not know pthread_mutex_clocklock, so in its builds the wait is told to it
// as a try that succeeds or fails.
static int lock_until(pthread_mutex_t *m, const struct timespec *until)
{
#ifdef KORVAN_TSAN
    __tsan_mutex_pre_lock(m, __tsan_mutex_try_lock);
    int rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, until);
    bool got = rc == 0 || rc == EOWNERDEAD;
    __tsan_mutex_post_lock(m, __tsan_mutex_try_lock | (got ? 0 : __tsan_mutex_try_lock_failed), 0);
    return rc;
#else
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, until);
#endif
}

// One timed lock on a slot. 0 owned; otherwise the pthread code. A negative
// time-out waits without limit; 0 tries once. An uncontended lock costs no
// clock reading; a contended one spins briefly before it sleeps.
static int lock_slot(mutex_slot *s, long timeout_ms)
{
    int rc = pthread_mutex_trylock(&s->mutex);
    if (rc != EBUSY || timeout_ms == 0)
        return rc;
    if (spinning_helps() && (rc = spin_slot(s)) != EBUSY)
        return rc;
    if (timeout_ms < 0)
        return pthread_mutex_lock(&s->mutex);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return lock_until(&s->mutex, &until);
}

// Requests handle h once. 0 owned; else the error code. *next is set to the
// handle to try instead when h was replaced after its owner died.
static int request_once(mutex_handle h, long timeout_ms, mutex_handle *next)
{
    *next = -1;
    mutex_slot *s = find_slot(h);
    if (!s)
        return EINVAL;
    s->waiters++;
    int rc;
    if (s->dead) {
        // Destroyed: the request fails. Replaced after its owner died: the
        // caller moves over, also when the slot is already gone (it read the
        // handle before the replacement was swapped in).
        *next = s->replaced_by;
        rc = *next >= 0 ? EOWNERDEAD : EINVAL;
    } else {
        rc = lock_slot(s, timeout_ms);
        if (rc == 0 && s->dead) {
            // Destroyed or replaced while we waited: let go and report it.
            pthread_mutex_unlock(&s->mutex);
            *next = s->replaced_by;
            rc = *next >= 0 ? EOWNERDEAD : EINVAL;
        } else if (rc == 0) {
            s->owner = self_token();
            s->depth++;
            s->waiters--;
            return 0;
        } else if (rc == EOWNERDEAD) {
            // We own the mutex its dead owner left. Make one replacement, then
            // let go of the old one consistently: each waiter on it in turn gets
            // it, sees it replaced, lets go (waking the next) and moves over.
            std::lock_guard<std::mutex> g(table_lock);
            pthread_mutex_consistent(&s->mutex);
            s->depth = 0;
            s->owner = 0;
            int err = 0;
            s->replaced_by = new_slot(&err);
            s->dead = true;
            pthread_mutex_unlock(&s->mutex);
            *next = s->replaced_by;
        } else if (rc == ENOTRECOVERABLE) {
            *next = s->replaced_by;
            rc = *next >= 0 ? EOWNERDEAD : rc;
        }
    }
    s->waiters--;
    if (s->dead) {
        std::lock_guard<std::mutex> g(table_lock);
        reap_slot(s);
    }
    return rc;
}

static int request_acquire(mutex_handle *hp, long timeout_ms, mutex_handle *got)
{
    mutex_handle h = __atomic_load_n(hp, __ATOMIC_ACQUIRE);
    *got = -1;
    if (h == -1) {
        ksyslog(LOG_NOTICE, "Bad mutex request %ld", timeout_ms);
        return -1;
    }
    mutex_handle next;
    int rc = request_once(h, timeout_ms, &next);
    if (rc == 0) {
        *got = h;
        return 0;
    }
    if (timeout_ms != 0)
        ksyslog(LOG_ERR, "Error %u (DosRequestMutexSem %ld)", (unsigned)rc, timeout_ms);
    if (rc != EOWNERDEAD)
        return -1;
    // The owner ended without releasing: move to the replacement and request
    // it once more. The replacement is made once; later waiters follow it.
    __atomic_compare_exchange_n(hp, &h, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    if (next < 0) {
        ksyslog(LOG_ERR, "Error %u: Failed to recover from 105", (unsigned)EAGAIN);
        return -1;
    }
    mutex_handle again;
    rc = request_once(next, timeout_ms, &again);
    if (rc != 0) {
        ksyslog(LOG_ERR, "Error %u: Failed to recover from 105", (unsigned)rc);
        return -1;
    }
    *got = next;
    return 0;
}

int request_mutex(mutex_handle *h, long timeout_ms)
{
    mutex_handle got;
    return request_acquire(h, timeout_ms, &got);
}

void release_mutex(mutex_handle h)
{
    mutex_slot *s = find_slot(h);
    if (!s || s->gone || s->owner != self_token() || s->depth == 0) {
        ksyslog(LOG_NOTICE, "Bad mutex release");
        return;
    }
    if (--s->depth == 0)
        s->owner = 0;
    if (pthread_mutex_unlock(&s->mutex) != 0)
        ksyslog(LOG_NOTICE, "Bad mutex release");
    if (s->dead) {
        std::lock_guard<std::mutex> g(table_lock);
        reap_slot(s);
    }
}

mutex_lock::mutex_lock(mutex_handle *h, long timeout_ms) : acquired(-1), held(false)
{
    held = request_acquire(h, timeout_ms, &acquired) == 0;
}

mutex_lock::~mutex_lock() { release(); }

bool mutex_lock::ok() const { return held; }

void mutex_lock::release()
{
    if (held) {
        held = false;
        release_mutex(acquired);
    }
}

// --- Child processes -------------------------------------------------------

static std::mutex child_lock;
static std::unordered_map<FILE *, pid_t> child_table;

const char *command_processor()
{
    const char *p = getenv("KORVANCOMSPEC");
    if (!p || !*p)
        p = getenv("COMSPEC");
    if (!p || !*p)
        p = "/bin/sh";
    return p;
}

// Moves a descriptor above the standard ones, keeping close-on-exec, so that
// handing it to a child as 0 or 1 is always a real dup2.
static int above_std(int fd)
{
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    close(fd);
    errno = err;
    return moved;
}

int kpipe(int ends[2])
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    p[0] = above_std(p[0]);
    p[1] = above_std(p[1]);
    if (p[0] < 0 || p[1] < 0) {
        int err = errno;
        if (p[0] >= 0)
            close(p[0]);
        if (p[1] >= 0)
            close(p[1]);
        errno = err;
        return -1;
    }
    ends[0] = p[0];
    ends[1] = p[1];
    return 0;
}

// Starts argv (looked up along PATH) with child_fd as its standard input
// (target 0) or output (target 1), or with the server's handles when child_fd
// is -1. The child inherits nothing else. 0 and the pid, or an error code.
static int spawn_child(const char *const argv[], int child_fd, int target, pid_t *pid)
{
    posix_spawn_file_actions_t fa;
    int rc = posix_spawn_file_actions_init(&fa);
    if (rc != 0)
        return rc;
    if (child_fd >= 0)
        rc = posix_spawn_file_actions_adddup2(&fa, child_fd, target);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors some library opened without close-on-exec stay out too.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    // The child starts with no blocked signals and SIGPIPE at its default, even
    // though the server ignores SIGPIPE and blocks termination signals.
    posix_spawnattr_t attr;
    bool have_attr = rc == 0 && posix_spawnattr_init(&attr) == 0;
    if (have_attr) {
        sigset_t none, deflt;
        sigemptyset(&none);
        sigemptyset(&deflt);
        sigaddset(&deflt, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &deflt);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0)
        rc = posix_spawnp(pid, argv[0], &fa, have_attr ? &attr : nullptr,
                          const_cast<char *const *>(argv), environ);
    if (have_attr)
        posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

static FILE *open_child(const char *const argv[], const char *mode)
{
    if (!mode || (mode[0] != 'r' && mode[0] != 'w') || !argv || !argv[0]) {
        errno = EINVAL;
        return nullptr;
    }
    bool reading = mode[0] == 'r';
    int ends[2];
    if (kpipe(ends) != 0)
        return nullptr;
    int mine = reading ? ends[0] : ends[1];
    int theirs = reading ? ends[1] : ends[0];
    pid_t pid;
    int rc = spawn_child(argv, theirs, reading ? 1 : 0, &pid);
    close(theirs);
    if (rc != 0) {
        close(mine);
        errno = rc;
        return nullptr;
    }
    FILE *f = fdopen(mine, mode);
    if (!f) {
        int err = errno;
        close(mine);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = err;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(child_lock);
    child_table[f] = pid;
    return f;
}

FILE *kpopen(const char *cmdline, const char *mode)
{
    const char *argv[] = {command_processor(), "-c", cmdline, nullptr};
    if (!cmdline) {
        errno = EINVAL;
        return nullptr;
    }
    return open_child(argv, mode);
}

FILE *kpopen_argv(const char *const argv[], const char *mode) { return open_child(argv, mode); }

// Waits for one child; the raw wait status, or -1.
static int wait_child(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int kpclose(FILE *stream)
{
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> g(child_lock);
        auto it = child_table.find(stream);
        if (it != child_table.end()) {
            pid = it->second;
            child_table.erase(it);
        }
    }
    if (pid < 0) {
        errno = ECHILD;
        return -1;
    }
    if (fclose(stream) != 0)
        fprintf(stderr, "closing pipe: %s\n", strerror(errno));
    // A normal exit gives the code times 256; a signal gives a nonzero status.
    int status = wait_child(pid);
    if (status < 0)
        fprintf(stderr, "child process: %s\n", strerror(errno));
    return status;
}

int ksystem(const char *cmdline)
{
    if (!cmdline)
        return -1;
    const char *argv[] = {command_processor(), "-c", cmdline, nullptr};
    pid_t pid;
    int rc = spawn_child(argv, -1, 0, &pid);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = wait_child(pid);
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// --- Threads and time ------------------------------------------------------

namespace {
struct thread_start {
    void (*fn)(void *);
    void *arg;
};
}

static void *thread_main(void *p)
{
    thread_start st = *static_cast<thread_start *>(p);
    delete static_cast<thread_start *>(p);
    st.fn(st.arg);
    return nullptr;
}

// The thread started, joinable when tid is given, else detached: 0, or the
// error code.
static int create_thread(void (*fn)(void *), void *arg, size_t stack_bytes, pthread_t *tid)
{
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setstacksize(&attr, stack_bytes < MIN_THREAD_STACK ? MIN_THREAD_STACK
                                                                          : stack_bytes);
    if (rc == 0 && !tid)
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0) {
        thread_start *st = new thread_start{fn, arg};
        rc = pthread_create(&t, &attr, thread_main, st);
        if (rc != 0)
            delete st;
    }
    pthread_attr_destroy(&attr);
    if (rc == 0 && tid)
        *tid = t;
    return rc;
}

int try_start_thread(void (*fn)(void *), void *arg, size_t stack_bytes)
{
    return create_thread(fn, arg, stack_bytes, nullptr);
}

int start_thread(void (*fn)(void *), void *arg, size_t stack_bytes, pthread_t *tid)
{
    int rc = create_thread(fn, arg, stack_bytes, tid);
    if (rc != 0) {
        ksyslog(LOG_ERR, "Error %d starting a thread: %s", rc, strerror(rc));
        return -1;
    }
    return 0;
}

// --- What the process may still have ---------------------------------------

// The number after key on the line of a /proc status text that begins with it.
static bool status_number(const std::string &text, const char *key, unsigned long long *out,
                          int base = 10)
{
    const std::string start = std::string("\n") + key;
    size_t at = ("\n" + text).find(start);
    if (at == std::string::npos)
        return false;
    const char *p = text.c_str() + at + strlen(key);
    char *end;
    errno = 0;
    unsigned long long v = strtoull(p, &end, base);
    if (end == p || errno != 0)
        return false;
    *out = v;
    return true;
}

static std::string read_small_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

// Whether RLIMIT_NPROC binds this process: the kernel lets the root user and
// holders of CAP_SYS_ADMIN or CAP_SYS_RESOURCE start tasks beyond it.
static bool nproc_binds()
{
    if (getuid() == 0)
        return false;
    unsigned long long caps = 0;
    if (!status_number(read_small_file("/proc/self/status"), "CapEff:", &caps, 16))
        return true;
    return (caps & ((1ULL << 21) | (1ULL << 24))) == 0;
}

// Tasks of processes whose real user is uid.
static long tasks_of_user(uid_t uid)
{
    long tasks = 0;
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string text = read_small_file(std::string("/proc/") + e->d_name + "/status");
        unsigned long long real = 0, threads = 0;
        if (status_number(text, "Uid:", &real) && real == uid &&
            status_number(text, "Threads:", &threads))
            tasks += (long)threads;
    }
    closedir(d);
    return tasks;
}

// The smallest room that the pids.max files of this process's cgroup and its
// parents leave (max less current), -1 when none bounds it.
static long cgroup_task_room()
{
    long room = -1;
    std::string lines = read_small_file("/proc/self/cgroup");
    size_t pos = 0;
    while (pos < lines.size()) {
        size_t eol = lines.find('\n', pos);
        if (eol == std::string::npos)
            eol = lines.size();
        std::string line = lines.substr(pos, eol - pos);
        pos = eol + 1;
        // "0::/path" (unified) or "N:controllers:/path" (one hierarchy per controller).
        size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        std::string controllers = "," + line.substr(c1 + 1, c2 - c1 - 1) + ",";
        std::string base;
        if (controllers == ",,")
            base = "/sys/fs/cgroup";
        else if (controllers.find(",pids,") != std::string::npos)
            base = "/sys/fs/cgroup/pids";
        else
            continue;
        // The cgroup and each parent up to the hierarchy's root.
        for (std::string rel = line.substr(c2 + 1);; rel.erase(rel.rfind('/'))) {
            std::string max = read_small_file(base + rel + "/pids.max");
            std::string cur = read_small_file(base + rel + "/pids.current");
            char *end;
            long m = strtol(max.c_str(), &end, 10), c = atol(cur.c_str());
            if (end != max.c_str() && !cur.empty() && (room < 0 || m - c < room))
                room = m - c < 0 ? 0 : m - c;
            if (rel.find('/') == std::string::npos || rel == "/")
                break;
        }
    }
    return room;
}

static long open_descriptors()
{
    long n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n > 0 ? n - 1 : 0;    // the directory's own descriptor
}

process_room get_process_room()
{
    process_room room = {-1, -1};
    struct rlimit rl;
    if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && nproc_binds()) {
        long left = (long)rl.rlim_cur - tasks_of_user(getuid());
        room.tasks = left < 0 ? 0 : left;
    }
    long cg = cgroup_task_room();
    if (cg >= 0 && (room.tasks < 0 || cg < room.tasks))
        room.tasks = cg;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        long left = (long)rl.rlim_cur - open_descriptors();
        room.files = left < 0 ? 0 : left;
    }
    return room;
}

// Linux priorities are per thread: SCHED_IDLE for the idle class, a nice value
// five steps better for the foreground server, SCHED_OTHER otherwise. Failures
// (no right to raise the priority) are ignored.
void set_priority(int level)
{
    struct sched_param param = {};
    pid_t tid = gettid();
    if (level == -1) {
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        return;
    }
    int policy;
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy != SCHED_OTHER) {
        param.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    }
    if (level == 1) {
        errno = 0;
        int nice_now = getpriority(PRIO_PROCESS, (id_t)tid);
        if (errno == 0 && nice_now > -20)
            setpriority(PRIO_PROCESS, (id_t)tid, nice_now - 5 < -20 ? -20 : nice_now - 5);
    }
}

void keep_on_one_cpu(int nth_from_last)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    int count = CPU_COUNT(&allowed);
    if (count < 2)
        return;
    int skip = nth_from_last % count;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--) {
        if (!CPU_ISSET(cpu, &allowed) || skip-- > 0)
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        return;
    }
}

void ms_sleep(long ms)
{
    if (ms <= 0)
        return;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

unsigned long ms_count()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long)ts.tv_sec * 1000UL + (unsigned long)ts.tv_nsec / 1000000UL;
}

void ignore_sigpipe()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}
