// Program sites: one runner per program site, a thread at idle priority that
// takes the entries of the site's queue file in order and gives each to a
// run of the site's command, so that connection threads only append to the
// file. Runner and senders share the offsets and counts as atomics: the
// runner takes no lock that a sender waits for, so an idle thread never
// holds intake up. What changes the file under the runner (cutting it once
// all has run, setting a damaged one aside) is done by a sender under the
// site's mutex, while the runner is between entries.
#include "server/feeds/programs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/cfg.h"
#include "server/feeds/feeds.h"
#include "server/feeds/queues.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/test_hooks.h"

namespace {

constexpr size_t COPY_CHUNK = 64 * 1024;
constexpr unsigned long LOG_EVERY_MS = 60000;
constexpr long SPAWN_RETRY_MS = 1000;
// A wake-up is sent without a lock, so that no sender waits for the runner's:
// a waiter that missed one looks again after this.
constexpr long WAIT_STEP_MS = 50;
// The runner gives the disk blocks of entries that ran back in steps of this.
constexpr long long PUNCH_STEP = 1LL << 20;
constexpr char BATCH_LINE[] = "#! rnews ";
constexpr size_t COUNT_DIGITS = 18;     // most digits of an entry's byte count

} // namespace

struct program_runner {
    site_entry *site;
    std::string mark_path;              // spool/queue/.NAME.ran
    int mark_fd = -1;
    // The queue file as the runner reads it; a sender that sets the file
    // aside gives it the new one (the runner is parked then).
    std::atomic<int> fd{-1};
    std::atomic<unsigned long long> ino{0};   // its inode, which the mark names
    // Offsets in the file: the entries before ran have run, those up to end
    // are written whole. ran moves on only in the runner, end only in the
    // senders (under the site's mutex); both go back to 0 when a sender cuts
    // the file, end first.
    std::atomic<long long> ran{0}, end{0};
    std::atomic<long> waiting{0};       // entries between ran and end
    std::atomic<unsigned long long> queued_total{0}, run_total{0};   // bytes ever
    // The runner is between entries: it touches neither file nor mark until it
    // has cleared this (set after all it did to them).
    std::atomic<bool> idle{true};
    std::atomic<bool> damaged{false};   // an entry that is none: parked until a sender sets it aside
    std::atomic<bool> sleeping{false};  // waits for work: a sender that queues wakes it
    std::atomic<bool> stop{false}, ended{false};
    std::atomic<unsigned long> room_logged{0};   // ms_count of the last "intake waits" line
    std::mutex wake_lock;               // the runner's wait for work (no sender takes it)
    std::condition_variable wake;
    std::mutex moved_lock;              // the waits of senders at the bound, flushes, the stop
    std::condition_variable moved;
    long long punched = 0;              // the runner's: blocks before this are given back
    int cpu = 0;                        // its processor, counted from the last (keep_on_one_cpu)
    std::vector<char> chunk = std::vector<char>(COPY_CHUNK);
};

namespace {

std::atomic<long> bound_for_tests{0};

long queue_bound()
{
    long b = bound_for_tests.load();
    return b > 0 ? b : PROGRAM_QUEUE_BOUND;
}

std::mutex runners_lock;            // the list of runners
std::vector<program_runner *> runners;
std::atomic<int> runners_made{0};   // the next runner's processor, so that runners spread
bool runs_stopped = false;          // after the stop: no runner is started again

program_runner *runner_of(const site_entry *site)
{
    return __atomic_load_n(&site->runner, __ATOMIC_ACQUIRE);
}

// A line at most once a minute: true when it is due now (and noted).
bool due(std::atomic<unsigned long> *last)
{
    unsigned long now = ms_count(), was = last->load();
    if (was != 0 && now - was < LOG_EVERY_MS)
        return false;
    return last->compare_exchange_strong(was, now ? now : 1);
}

// Waits on cv until pred holds or wait_ms pass, looking again every
// WAIT_STEP_MS for a wake-up that was missed. pred's result.
template <class Pred>
bool wait_step(std::mutex &m, std::condition_variable &cv, long wait_ms, Pred pred)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock<std::mutex> g(m);
    while (!pred()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return false;
        auto step = std::chrono::milliseconds(WAIT_STEP_MS);
        cv.wait_for(g, until - now < step ? until - now : step);
    }
    return true;
}

void notify(std::mutex &m, std::condition_variable &cv)
{
    (void)m;                            // never taken to wake: see WAIT_STEP_MS
    cv.notify_all();
}

// The mark names the queue file by its inode and the offset of the first
// entry not yet run, in one fixed-width record written in place.
void write_mark(program_runner *r, long long at)
{
    char rec[64];
    int n = snprintf(rec, sizeof rec, "%20llu %20lld\n", r->ino.load(), at);
    if (r->mark_fd < 0 || write_all(r->mark_fd, rec, (size_t)n, 0) != 0)
        ksyslog(LOG_ERR, "Write %s: %s", r->mark_path.c_str(), strerror(errno));
}

// Where the runs of this file stopped: 0 for a mark of another file (the
// file was made anew after the mark) or none.
long long read_mark(program_runner *r)
{
    char rec[64] = "";
    ssize_t n = r->mark_fd >= 0 ? pread(r->mark_fd, rec, sizeof rec - 1, 0) : -1;
    unsigned long long ino = 0;
    long long at = 0;
    if (n <= 0 || sscanf(rec, "%llu %lld", &ino, &at) != 2 || ino != r->ino.load() || at < 0)
        return 0;
    return at;
}

// The entry at `at` of a file written up to size: 1 whole, with the length
// of its batch line and of its article; 0 cut short (the file ends inside
// it); -1 no entry.
int read_entry(int fd, long long at, long long size, int *line_len, long *count)
{
    char head[48];
    ssize_t got = pread(fd, head, sizeof head - 1, at);
    if (got <= 0)
        return got == 0 ? 0 : -1;
    head[got] = '\0';
    const char *nl = (const char *)memchr(head, '\n', (size_t)got);
    size_t prefix = sizeof BATCH_LINE - 1;
    size_t have = nl ? (size_t)(nl - head) : (size_t)got;
    if (strncmp(head, BATCH_LINE, have < prefix ? have : prefix) != 0)
        return -1;
    for (size_t i = prefix; i < have; i++)
        if (head[i] < '0' || head[i] > '9' || i - prefix >= COUNT_DIGITS)
            return -1;
    if (!nl)
        return at + got >= size && got < (ssize_t)sizeof head - 1 ? 0 : -1;
    if (have == prefix)
        return -1;
    *line_len = (int)(have + 1);
    *count = atol(head + prefix);
    return at + *line_len + *count <= size ? 1 : 0;
}

// The site's queue file opened for the runner (read and write, made when
// missing), its inode noted; -1 logged.
int open_queue_file(program_runner *r)
{
    int fd = open(r->site->queue_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        ksyslog(LOG_ERR, "Open %s: %s", r->site->queue_path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    r->ino = st.st_ino;
    return fd;
}

// A queue file that holds no rnews entry at `at` (not one that this server
// wrote) is set aside under a name of its own and the site's queue starts
// anew; nothing of it is run. The site's mutex held, the runner parked (or
// not started).
void set_aside(program_runner *r, long long at)
{
    site_entry *site = r->site;
    std::string base = r->mark_path.substr(0, r->mark_path.size() - 4) + ".damaged";
    std::string aside = base;
    struct stat st;
    for (int i = 1; stat(aside.c_str(), &st) == 0 && i < 1000; i++)
        aside = base + "." + std::to_string(i);
    if (rename(site->queue_path, aside.c_str()) != 0) {
        ksyslog(LOG_ERR, "Rename %s %s: %s", site->queue_path, aside.c_str(), strerror(errno));
        aside = "(not moved)";
    }
    ksyslog(LOG_ERR, "%s: %s holds no rnews entry at byte %lld: set aside as %s, the queue "
            "starts anew", site->name, site->queue_path, at, aside.c_str());
    if (site->queue_file) {
        fclose(site->queue_file);
        site->queue_file = nullptr;     // the next article opens the new file
    }
    site->queued_bytes = 0;
    int fresh = open_queue_file(r);
    int old = r->fd.exchange(fresh);
    if (old >= 0)
        close(old);
    r->end = 0;
    r->ran = 0;
    r->waiting = 0;
    r->run_total = r->queued_total.load();
    r->punched = 0;
    if (fresh >= 0)
        write_mark(r, 0);
    r->damaged = false;
    notify(r->moved_lock, r->moved);
}

// Takes up what the queue file holds from the mark on: the entries to run,
// a last entry cut short by a kill (its article never answered) cut off.
// Before the runner starts, with the site's mutex held (or no sender yet).
void take_up(program_runner *r)
{
    int fd = r->fd.load();
    struct stat st;
    long long size = fstat(fd, &st) == 0 ? st.st_size : 0;
    long long at = read_mark(r);
    if (at > size)
        at = 0;                     // killed between cutting the file and marking it
    long long from = at;
    long count = 0;
    while (at < size) {
        int line_len = 0;
        long n = 0;
        int k = read_entry(fd, at, size, &line_len, &n);
        if (k < 0) {
            set_aside(r, at);
            return;
        }
        if (k == 0) {
            ksyslog(LOG_WARNING, "%s: the entry at byte %lld of %s was cut short before it "
                    "was answered; removed", r->site->name, at, r->site->queue_path);
            if (ftruncate(fd, at) != 0)
                ksyslog(LOG_ERR, "Truncate %s: %s", r->site->queue_path, strerror(errno));
            break;
        }
        at += line_len + n;
        count++;
    }
    r->ran = from;
    r->end = at;
    r->waiting = count;
    r->queued_total = (unsigned long long)(at - from);
    r->run_total = 0;
    r->punched = from - from % PUNCH_STEP;
    if (count > 0)
        ksyslog(LOG_NOTICE, "%s: %ld article%s left for its program", r->site->name, count,
                count == 1 ? "" : "s");
}

// One run of the site's command with the article of the entry at `at` on its
// input. false when the stop came while the command could not be started
// (the entry stays); a command that fails is logged, and its entry has run.
bool run_entry(program_runner *r, int fd, long long at, int line_len, long count)
{
    site_entry *site = r->site;
    std::atomic<unsigned long> spawn_logged{0};
    FILE *pipe;
    while (!(pipe = kpopen(site->parameter, "wb"))) {
        if (due(&spawn_logged))
            ksyslog(LOG_ERR, "%s failed", site->parameter);
        if (wait_step(r->wake_lock, r->wake, SPAWN_RETRY_MS, [r] { return r->stop.load(); }))
            return false;
    }
    setvbuf(pipe, nullptr, _IONBF, 0);
    long long from = at + line_len;
    for (long left = count; left > 0;) {
        size_t want = (size_t)left < COPY_CHUNK ? (size_t)left : COPY_CHUNK;
        ssize_t got = pread(fd, r->chunk.data(), want, from);
        if (got <= 0) {
            ksyslog(LOG_ERR, "Read %s: %s", site->queue_path, got < 0 ? strerror(errno) : "cut");
            break;
        }
        if (fwrite(r->chunk.data(), 1, (size_t)got, pipe) != (size_t)got) {
            // The program took no more: it has what it read.
            ksyslog(LOG_ERR, "Write %s: %s", site->parameter, strerror(errno));
            break;
        }
        from += got;
        left -= got;
    }
    __fpurge(pipe);
    if (kpclose(pipe) != 0) {
        ksyslog(LOG_ERR, "%s: %s returns error", site->name, site->parameter);
        __atomic_store_n(&site->dropped, 1, __ATOMIC_RELAXED);
    }
    return true;
}

// The disk blocks of the entries that ran go back to the file system in
// steps, so that a program that never catches up does not fill the disk
// (the file keeps its offsets; where holes cannot be made, it grows until
// it is cut).
void give_back_blocks(program_runner *r, int fd, long long ran)
{
    if (ran < r->punched)
        r->punched = 0;             // cut meanwhile
    long long upto = ran - ran % PUNCH_STEP;
    if (upto <= r->punched)
        return;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r->punched,
                  upto - r->punched) != 0 && errno != EOPNOTSUPP)
        ksyslog(LOG_ERR, "Free blocks of %s: %s", r->site->queue_path, strerror(errno));
    r->punched = upto;
}

void runner_thread(void *arg)
{
    program_runner *r = (program_runner *)arg;
    // Intake comes first: the runs, and the programs, which inherit the
    // priority, take the processor time that intake leaves. They also stay
    // on one processor (the runs are one after the other anyway): starting
    // and ending a program is kernel work that is not preempted, and an
    // intake thread woken on a processor that does it waits behind it, so
    // runs on every processor slowed intake by a tenth and more.
    set_priority(-1);
    keep_on_one_cpu(r->cpu);
    for (;;) {
        r->sleeping = true;
        wait_step(r->wake_lock, r->wake, WAIT_STEP_MS, [r] {
            return r->stop.load() || (!r->damaged.load() && r->ran.load() < r->end.load());
        });
        r->sleeping = false;
        if (r->stop)
            break;
        long long at = r->ran, end = r->end;
        if (r->damaged || at >= end)
            continue;
        r->idle = false;
        // A sender may have cut the file before it saw the runner busy.
        if (r->ran.load() != at || r->end.load() < end) {
            r->idle = true;
            continue;
        }
        int fd = r->fd;
        int line_len = 0;
        long count = 0;
        if (read_entry(fd, at, end, &line_len, &count) != 1) {
            // Only what this server wrote is in the file: someone else wrote there.
            ksyslog(LOG_ERR, "%s: no rnews entry at byte %lld of %s; its runs wait until it "
                    "is set aside", r->site->name, at, r->site->queue_path);
            r->damaged = true;
            r->idle = true;
            continue;
        }
        if (!run_entry(r, fd, at, line_len, count)) {
            r->idle = true;
            break;
        }
        long long ran = at + line_len + count;
        write_mark(r, ran);
        give_back_blocks(r, fd, ran);
        r->waiting--;
        r->run_total += (unsigned long long)(line_len + count);
        r->ran = ran;
        r->idle = true;
        notify(r->moved_lock, r->moved);
    }
    r->ended = true;
    notify(r->moved_lock, r->moved);
}

// Makes and starts the runner of a site; site mutex held (or no thread that
// queues yet). nullptr when that failed (logged).
program_runner *make_runner(site_entry *site)
{
    auto *r = new program_runner;
    r->site = site;
    r->cpu = runners_made++;
    std::string q = site->queue_path;
    size_t slash = q.rfind('/');
    r->mark_path = q.substr(0, slash + 1) + "." + q.substr(slash + 1) + ".ran";
    r->mark_fd = open(r->mark_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (r->mark_fd < 0)
        ksyslog(LOG_ERR, "Open %s: %s", r->mark_path.c_str(), strerror(errno));
    int fd = r->mark_fd >= 0 ? open_queue_file(r) : -1;
    if (fd < 0) {
        if (r->mark_fd >= 0)
            close(r->mark_fd);
        delete r;
        return nullptr;
    }
    r->fd = fd;
    take_up(r);
    ignore_sigpipe();
    if (start_thread(runner_thread, r, MIN_THREAD_STACK) != 0) {
        close(r->fd);
        close(r->mark_fd);
        delete r;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(runners_lock);
    runners.push_back(r);
    __atomic_store_n(&site->runner, r, __ATOMIC_RELEASE);
    return r;
}

// Stops every runner and waits for each (all within one wait), logging what
// still waits for each: the runners that ended.
std::vector<program_runner *> end_runs()
{
    std::vector<program_runner *> all;
    {
        std::lock_guard<std::mutex> g(runners_lock);
        all = runners;
    }
    for (program_runner *r : all) {
        r->stop = true;
        notify(r->wake_lock, r->wake);
        notify(r->moved_lock, r->moved);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(PROGRAM_STOP_WAIT_MS);
    std::vector<program_runner *> ended;
    for (program_runner *r : all) {
        long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()).count();
        bool done = wait_step(r->moved_lock, r->moved, left > 0 ? left : 0,
                              [r] { return r->ended.load(); });
        long waiting = r->waiting;
        if (waiting > 0)
            ksyslog(LOG_NOTICE, "%s: %ld article%s wait for its program%s, kept for the next start",
                    r->site->name, waiting, waiting == 1 ? "" : "s",
                    done ? "" : ", which still runs");
        if (done)
            ended.push_back(r);
    }
    return ended;
}

} // namespace

void set_program_queue_bound(long bytes) { bound_for_tests = bytes; }

int is_program_site(const site_entry *site)
{
    return site && site->site_type == SITE_PROGRAM && !site->batch ? 1 : 0;
}

void program_wait_for_room(site_entry *site)
{
    program_runner *r = runner_of(site);
    if (!r)
        return;
    unsigned long long bound = (unsigned long long)queue_bound();
    auto room = [r, bound] { return r->stop || r->queued_total - r->run_total < bound; };
    while (!room()) {
        if (due(&r->room_logged))
            ksyslog(LOG_WARNING, "%s: %ld articles wait for its program, intake waits",
                    site->name, r->waiting.load());
        wait_step(r->moved_lock, r->moved, (long)LOG_EVERY_MS, room);
    }
}

int program_runner_ready(site_entry *site)
{
    if (program_runner *r = runner_of(site)) {
        // Between the runner's entries, a sender tends the file: a damaged
        // one is set aside, one whose entries have all run is cut.
        long long ran = r->ran;     // before idle: see runner_thread
        if (!r->idle)
            return 0;
        if (r->damaged) {
            set_aside(r, ran);
        } else if (ran > 0 && ran == r->end && site->queue_file) {
            if (ftruncate(fileno(site->queue_file), 0) != 0) {
                ksyslog(LOG_ERR, "Truncate %s: %s", site->queue_path, strerror(errno));
                return 0;
            }
            r->end = 0;
            r->ran = 0;
            site->queued_bytes = 0;
            site->queue_end = 0;
            write_mark(r, 0);
        }
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(runners_lock);
        if (runs_stopped)
            return 0;               // the next start runs what is queued now
    }
    return make_runner(site) ? 0 : -1;
}

void program_queued(site_entry *site, off_t end)
{
    program_runner *r = runner_of(site);
    if (!r || end <= r->end)
        return;
    r->queued_total += (unsigned long long)(end - r->end);
    r->waiting++;
    r->end = end;
    if (r->sleeping)                // a runner at work finds the entry by itself
        notify(r->wake_lock, r->wake);
}

long program_flush(site_entry *site, unsigned long deadline_ms)
{
    program_runner *r = runner_of(site);
    if (!r)
        return 0;
    unsigned long long target = r->queued_total;
    unsigned long now = ms_count();
    long wait = deadline_ms > now ? (long)(deadline_ms - now) : 0;
    bool done = wait_step(r->moved_lock, r->moved, wait,
                          [r, target] { return r->run_total >= target || r->ended; });
    return done && r->run_total >= target ? 0 : r->waiting.load();
}

int start_program_sites()
{
    {
        std::lock_guard<std::mutex> g(runners_lock);
        runs_stopped = false;
    }
    int rc = 0;
    for (int i = 0; i < n_sites; i++) {
        site_entry *site = &sites[i];
        struct stat st;
        if (!is_program_site(site) || runner_of(site) || stat(site->queue_path, &st) != 0)
            continue;
        mutex_lock lock(&site->mutex, SEND_SITE_TIMEOUT);
        if (!make_runner(site))
            rc = -1;
    }
    return rc;
}

void stop_program_sites()
{
    {
        std::lock_guard<std::mutex> g(runners_lock);
        runs_stopped = true;
    }
    // The runners stay allocated: a connection thread of the stopping
    // server may still look at one.
    end_runs();
}

void end_program_runners()
{
    for (program_runner *r : end_runs()) {
        __atomic_store_n(&r->site->runner, (program_runner *)nullptr, __ATOMIC_RELEASE);
        close(r->fd);
        close(r->mark_fd);
        std::lock_guard<std::mutex> g(runners_lock);
        std::erase(runners, r);
        delete r;
    }
}
