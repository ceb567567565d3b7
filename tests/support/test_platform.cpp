// Tests of the platform layer: log records, timed mutexes and their recovery
// after an owner that died, child programs over pipes, threads and priorities.
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct Platform : ::testing::Test {
    LogCapture logs;
    std::vector<log_record> logged() { return logs.records(); }
};

static std::string read_all(FILE *f)
{
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

// --- Logging ---------------------------------------------------------------

TEST_F(Platform, LogRecordReachesCaptureAndStandardErrorAsOneLine)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int saved = dup(2);
    dup2(pipefd[1], 2);
    log_set_stderr(1);
    ksyslog(LOG_NOTICE, "host %s said %d\r\nforged line", "alpha", 42);
    log_set_stderr(0);
    ksyslog(LOG_INFO, "not on stderr");
    dup2(saved, 2);
    close(saved);
    close(pipefd[1]);
    char buf[512];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    ASSERT_GT(n, 0);
    std::string want = "korvan[" + std::to_string((long)getpid()) +
                       "]: <5> host alpha said 42  forged line\n";
    EXPECT_EQ(std::string(buf, (size_t)n), want);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(LOG_NOTICE, std::string("host alpha said 42\r\nforged line")));
    EXPECT_EQ(lines[1].first, LOG_INFO);
}

// The last words of a fatal signal get out while the logging function cannot
// run: in a child, one thread is stuck inside a log call (as a fault in the
// logger or the allocator leaves its lock held) when the words are written.
static void stuck_in_log(int, const char *)
{
    for (;;)
        pause();
}

TEST(LastWords, WrittenWhileTheLoggerIsStuck)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDERR_FILENO);
        log_set_stderr(1);
        set_last_words(LOG_ERR, "Internal error");
        log_set_capture(stuck_in_log);
        std::thread([] { ksyslog(LOG_INFO, "never finished"); }).detach();
        ms_sleep(100);
        write_last_words();
        _exit(7);
    }
    close(out[1]);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            ms_sleep(10);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    close(out[0]);
    ASSERT_EQ(done, pid) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    EXPECT_EQ(text, "\nInternal error\nkorvan[" + std::to_string(pid) + "]: <3> Internal error\n");
}

// A value a peer sent (a header line of a megabyte) is cut, not logged whole;
// a record of ordinary length, such as a full command line, stays whole.
TEST_F(Platform, LogRecordOfPeerTextIsCut)
{
    std::string huge(1 << 20, 'S'), line(4095, 'C');
    ksyslog(LOG_ERR, "Second is '%s'", huge.c_str());
    ksyslog(LOG_DEBUG, "%03u> '%s'", 5u, line.c_str());
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines[0].second.size(), 8192u);
    EXPECT_EQ(lines[0].second.compare(0, 12, "Second is 'S"), 0);
    EXPECT_EQ(lines[1].second, "005> '" + line + "'");
}

// --- Mutexes ---------------------------------------------------------------

// Holds a mutex on another thread until told to let go (or to end without
// releasing it).
struct Holder {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, go = false;
    std::thread t;
    void start(mutex_handle *h, bool release_at_end)
    {
        t = std::thread([this, h, release_at_end] {
            mutex_handle mine = *h;
            bool ok = request_mutex(h, 1000) == 0;
            std::unique_lock<std::mutex> l(m);
            holding = ok;
            cv.notify_all();
            cv.wait(l, [this] { return go; });
            if (ok && release_at_end)
                release_mutex(mine);
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return holding; });
    }
    void finish()
    {
        {
            std::lock_guard<std::mutex> l(m);
            go = true;
        }
        cv.notify_all();
        t.join();
    }
};

TEST_F(Platform, MutexHeldElsewhereTimedRequestLogsTryOnceIsSilent)
{
    mutex_handle h = create_mutex();
    ASSERT_GE(h, 0);
    Holder other;
    other.start(&h, true);

    EXPECT_EQ(request_mutex(&h, 0), -1);
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(request_mutex(&h, 150), -1);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::make_pair(LOG_ERR, std::string("Error 110 (DosRequestMutexSem 150)")));

    other.finish();
    {
        mutex_lock lock(&h, 0);
        EXPECT_TRUE(lock.ok());
        // The owner may request again (nested) and releases as often.
        EXPECT_EQ(request_mutex(&h, 0), 0);
        release_mutex(h);
    }
    // The scope released it: another thread gets it at once.
    int got = 1;
    std::thread([&] {
        got = request_mutex(&h, 0);
        if (got == 0)
            release_mutex(h);
    }).join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(h >= 0, true);
    destroy_mutex(h);
}

TEST_F(Platform, MutexOwnerThatDiedIsReplaced)
{
    const long timeouts[] = {0, 1000};
    for (long timeout : timeouts) {
        SCOPED_TRACE(timeout);
        logs.clear();
        mutex_handle h = create_mutex();
        ASSERT_GE(h, 0);
        mutex_handle old = h;
        Holder dying;
        dying.start(&h, false);
        dying.finish();   // ends still holding it

        ASSERT_EQ(request_mutex(&h, timeout), 0);
        EXPECT_NE(h, old);
        auto lines = logged();
        if (timeout == 0) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::make_pair(LOG_ERR, std::string("Error 130 (DosRequestMutexSem 1000)")));
        }
        // We own the new mutex: another thread can not have it until we let go.
        int other = 0;
        std::thread([&] { other = request_mutex(&h, 0); }).join();
        EXPECT_EQ(other, -1);
        release_mutex(h);
        std::thread([&] {
            other = request_mutex(&h, 0);
            if (other == 0)
                release_mutex(h);
        }).join();
        EXPECT_EQ(other, 0);
        // A copy of the old handle, read before the replacement was swapped
        // in, follows it, also once the old slot is unused.
        mutex_handle stale = old;
        EXPECT_EQ(request_mutex(&stale, 0), 0);
        EXPECT_EQ(stale, h);
        release_mutex(h);
        destroy_mutex(h);
        // A destroyed mutex has no replacement: its handle fails for good.
        stale = h;
        EXPECT_EQ(request_mutex(&stale, 0), -1);
    }
}

TEST_F(Platform, WaitersOnADeadOwnerShareOneReplacement)
{
    mutex_handle h = create_mutex();
    ASSERT_GE(h, 0);
    Holder dying;
    dying.start(&h, false);

    std::atomic<int> inside{0}, worst{0}, succeeded{0};
    std::vector<mutex_handle> seen(4, -2);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++) {
        waiters.emplace_back([&, i] {
            if (request_mutex(&h, 5000) != 0)
                return;
            int now = ++inside;
            if (now > worst)
                worst = now;
            seen[(size_t)i] = __atomic_load_n(&h, __ATOMIC_ACQUIRE);
            ms_sleep(5);
            --inside;
            succeeded++;
            release_mutex(seen[(size_t)i]);
        });
    }
    ms_sleep(50);
    dying.finish();
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(succeeded.load(), 4);
    EXPECT_EQ(worst.load(), 1);
    for (mutex_handle s : seen)
        EXPECT_EQ(s, h);
    destroy_mutex(h);
}

// Threads that take the mutex for moments spin for it rather than sleep; one
// that ends holding it must still be recovered from, and no two ever own it.
TEST_F(Platform, ContendedMutexExcludesAndRecoversFromDeathWhileOthersSpin)
{
    mutex_handle h = create_mutex();
    ASSERT_GE(h, 0);
    constexpr int THREADS = 4, EACH = 20000;
    std::atomic<int> inside{0}, worst{0}, failed{0}, progress{0};
    std::atomic<bool> died{false};
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; t++)
        workers.emplace_back([&] {
            for (int i = 0; i < EACH; i++, progress++) {
                while (i == EACH / 2 && !died)   // the second half meets the dead owner
                    ms_sleep(1);
                mutex_lock lock(&h, 5000);
                if (!lock.ok()) {
                    failed++;
                    continue;
                }
                int now = ++inside;
                if (now > worst)
                    worst = now;
                counter++;
                --inside;
            }
        });
    std::thread dying([&] {
        while (progress < THREADS * EACH / 8)
            ms_sleep(1);
        request_mutex(&h, 5000);   // ends without releasing it, most likely while others spin
    });
    dying.join();
    died = true;
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(worst.load(), 1);
    EXPECT_EQ(counter, (long)THREADS * EACH);
    auto lines = logged();
    EXPECT_FALSE(lines.empty());   // the dead owner was met, and only that was logged
    for (auto &l : lines)
        EXPECT_EQ(l, std::make_pair(LOG_ERR, std::string("Error 130 (DosRequestMutexSem 5000)")));
    destroy_mutex(h);
}

TEST_F(Platform, BadAndDestroyedHandlesFailCleanly)
{
    mutex_handle none = -1;
    EXPECT_EQ(request_mutex(&none, 30000), -1);
    release_mutex(none);
    destroy_mutex(none);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(LOG_NOTICE, std::string("Bad mutex request 30000")));
    EXPECT_EQ(lines[1], std::make_pair(LOG_NOTICE, std::string("Bad mutex release")));
    EXPECT_EQ(lines[2], std::make_pair(LOG_NOTICE, std::string("Bad mutex destroy")));
    EXPECT_EQ(none, -1);

    // Destroyed while another thread waits: the waiter fails, nothing breaks.
    mutex_handle h = create_mutex();
    ASSERT_GE(h, 0);
    ASSERT_EQ(request_mutex(&h, 0), 0);
    int waited = 0;
    std::thread waiter([&] {
        mutex_handle mine = h;
        waited = request_mutex(&mine, 5000);
    });
    ms_sleep(50);
    destroy_mutex(h);
    release_mutex(h);
    waiter.join();
    EXPECT_EQ(waited, -1);
    EXPECT_EQ(request_mutex(&h, 0), -1);
    logs.clear();
    release_mutex(h);
    destroy_mutex(h);
    lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].second, "Bad mutex release");
    EXPECT_EQ(lines[1].second, "Bad mutex destroy");
}

// --- Child processes -------------------------------------------------------

TEST_F(Platform, PopenReadsOutputAndReturnsStatus)
{
    struct Case {
        const char *cmd;
        const char *out;
        int status;
    };
    const Case cases[] = {
        {"printf 'one\\ntwo\\n'", "one\ntwo\n", 0},
        {"echo partial; exit 3", "partial\n", 3 * 256},
        {"true", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        FILE *f = kpopen(c.cmd, "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_all(f), c.out);
        EXPECT_EQ(kpclose(f), c.status);
    }
    EXPECT_EQ(kpopen("true", "x"), nullptr);
    EXPECT_EQ(kpopen("true", ""), nullptr);
}

TEST_F(Platform, PopenWritesToChildInput)
{
    TempDir dir;
    std::string out = dir / "out";
    FILE *f = kpopen(("cat > " + out).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("line 1\r\nline 2\n", f);
    EXPECT_EQ(kpclose(f), 0);   // the child saw end of input and ended
    EXPECT_EQ(read_file(out), "line 1\r\nline 2\n");
}

TEST_F(Platform, CommandProcessorChoiceAndStartFailure)
{
    struct Case {
        const char *korvan, *comspec, *out;   // nullptr: unset
    };
    const Case cases[] = {
        {"/bin/echo", "/bin/false", "-c echo hello\n"},
        {nullptr, "echo", "-c echo hello\n"},   // looked up along PATH
        {"", nullptr, "hello\n"},          // empty counts as unset: /bin/sh
        {nullptr, nullptr, "hello\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.korvan ? c.korvan : "-") + " " + (c.comspec ? c.comspec : "-"));
        c.korvan ? setenv("KORVANCOMSPEC", c.korvan, 1) : unsetenv("KORVANCOMSPEC");
        c.comspec ? setenv("COMSPEC", c.comspec, 1) : unsetenv("COMSPEC");
        FILE *f = kpopen("echo hello", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_all(f), c.out);
        EXPECT_EQ(kpclose(f), 0);
    }
    setenv("KORVANCOMSPEC", "/no/such/shell", 1);
    EXPECT_EQ(kpopen("echo hello", "r"), nullptr);
    EXPECT_EQ(ksystem("true"), -1);
    unsetenv("KORVANCOMSPEC");
    unsetenv("COMSPEC");
    EXPECT_EQ(ksystem("exit 7"), 7);
    EXPECT_EQ(ksystem("true"), 0);
    EXPECT_EQ(kpclose(stdin), -1);   // not a child's stream
}

TEST_F(Platform, ArgvFormPassesTextUninterpreted)
{
    const char *text = "$(echo gotcha); `id` * 'q' \"d\" \\ |x";
    const char *argv[] = {"printf", "%s", text, nullptr};
    FILE *f = kpopen_argv(argv, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), text);
    EXPECT_EQ(kpclose(f), 0);
    const char *missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(kpopen_argv(missing, "r"), nullptr);
}

TEST_F(Platform, ChildInheritsOnlyItsStandardHandles)
{
    // A descriptor opened without close-on-exec, a socket, and another
    // child's pipe are all open while the second child starts.
    int leaky = open("/dev/null", O_RDONLY);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    FILE *first = kpopen("cat > /dev/null", "w");
    ASSERT_NE(first, nullptr);
    FILE *f = kpopen("for x in $(seq 0 99); do [ -e /proc/$$/fd/$x ] && echo $x; done; true", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "0\n1\n2\n");
    EXPECT_EQ(kpclose(f), 0);
    EXPECT_EQ(kpclose(first), 0);
    close(leaky);
    close(sv[0]);
    close(sv[1]);

    int ends[2];
    ASSERT_EQ(kpipe(ends), 0);
    EXPECT_TRUE(fcntl(ends[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(ends[1], F_GETFD) & FD_CLOEXEC);
    EXPECT_GT(ends[0], 2);
    EXPECT_GT(ends[1], 2);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(Platform, ConcurrentChildrenEachGetTheirOwnOutputAndStatus)
{
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 1; t <= 4; t++) {
        threads.emplace_back([t, &faults] {
            for (int i = 0; i < 10; i++) {
                int code = t * 10 + i;
                // The child closes its output and lingers, so that the parents
                // wait at the same time and children end in any order.
                std::string cmd = "echo " + std::to_string(code) + "; exec >&-; sleep 0.0" +
                                  std::to_string((5 - t + i) % 5) + "; exit " + std::to_string(code);
                FILE *f = kpopen(cmd.c_str(), "r");
                if (!f) {
                    faults++;
                    continue;
                }
                if (read_all(f) != std::to_string(code) + "\n")
                    faults++;
                if (kpclose(f) != code * 256)
                    faults++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(faults.load(), 0);
}

// --- Threads and time ------------------------------------------------------

struct ThreadInfo {
    size_t stack = 0;
    int detach = -1;
    std::atomic<bool> done{false};
};

static void probe_thread(void *p)
{
    ThreadInfo *info = static_cast<ThreadInfo *>(p);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &info->stack);
        pthread_attr_getdetachstate(&attr, &info->detach);
        pthread_attr_destroy(&attr);
    }
    info->done = true;
}

TEST_F(Platform, StartThreadStackAndDetachState)
{
    ThreadInfo joinable;
    pthread_t tid;
    ASSERT_EQ(start_thread(probe_thread, &joinable, 64 * 1024, &tid), 0);
    ASSERT_EQ(pthread_join(tid, nullptr), 0);
    EXPECT_GE(joinable.stack, MIN_THREAD_STACK);
    EXPECT_EQ(joinable.detach, PTHREAD_CREATE_JOINABLE);

    ThreadInfo detached;
    ASSERT_EQ(start_thread(probe_thread, &detached, 1024 * 1024), 0);
    while (!detached.done)
        ms_sleep(1);
    EXPECT_GE(detached.stack, (size_t)1024 * 1024);
    EXPECT_EQ(detached.detach, PTHREAD_CREATE_DETACHED);

    ThreadInfo quiet;
    ASSERT_EQ(try_start_thread(probe_thread, &quiet, 64 * 1024), 0);
    while (!quiet.done)
        ms_sleep(1);
    EXPECT_GE(quiet.stack, MIN_THREAD_STACK);
    EXPECT_EQ(quiet.detach, PTHREAD_CREATE_DETACHED);
}

// The descriptors left are the soft limit less those open now.
TEST_F(Platform, RoomOfDescriptorsFollowsTheSoftLimit)
{
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    long open_now = 0;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            open_now++;
    struct rlimit low = {(rlim_t)(open_now + 100), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    process_room room = get_process_room();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(room.files, 100);
}

// Under a task limit that binds (a user of its own, who is not root), the
// tasks left are the limit less that user's tasks; root is not bound by it.
TEST_F(Platform, RoomOfTasksFollowsTheUsersLimit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become a user of its own";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim = {50, 50};
        setrlimit(RLIMIT_NPROC, &lim);
        long as_root = get_process_room().tasks;
        uid_t uid = 40000 + (uid_t)(getpid() % 20000);   // a user with no other task
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(200);
        long as_user = get_process_room().tasks;
        // Root: no bound (or only a cgroup's, never this limit's 49).
        _exit(as_root == 49 ? 201 : (int)as_user);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 49);   // 50 less the child's one task
}

TEST_F(Platform, PriorityClasses)
{
    int policies[3] = {-1, -1, -1};
    std::thread([&] {
        set_priority(-1);
        policies[0] = sched_getscheduler(0);
        set_priority(2);
        policies[1] = sched_getscheduler(0);
        set_priority(-1);
        set_priority(-5);
        policies[2] = sched_getscheduler(0);
    }).join();
    EXPECT_EQ(policies[0], SCHED_IDLE);
    if (geteuid() != 0 && policies[1] == SCHED_IDLE)
        GTEST_SKIP() << "leaving the idle class needs privilege here";
    EXPECT_EQ(policies[1], SCHED_OTHER);
    EXPECT_EQ(policies[2], SCHED_OTHER);
}

TEST_F(Platform, SleepAndCounterAreInMilliseconds)
{
    unsigned long start = ms_count();
    ms_sleep(30);
    EXPECT_GE(ms_count() - start, 30ul);
}
