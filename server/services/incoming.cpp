// Incoming queue: files of received batches and queued articles in
// <spool>/incoming and the respool thread that hands them one at a time to the
// unpacker, moving a file it fails on three times into <spool>/incoming/bad.
// artque_mutex makes the batch counter, the naming and every change of the
// directory one step; the respool thread holds it only while it moves a file
// out or aside, never while the unpacker runs.
#include "server/services/incoming.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/cfg.h"
#include "server/article.h"
#include "server/modes.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"
#include "support/test_hooks.h"

namespace {

constexpr long BATCH_LOCK_MS = 40202;
constexpr long ARTICLE_LOCK_MS = 40169;
constexpr long GRAB_LOCK_MS = 40233;
constexpr int RESPOOL_WAIT_STEPS = 30;
constexpr size_t RESPOOL_CMD_SIZE = 2 * PATH_SIZE + 16;
constexpr size_t PEER_NAME_MAX = 200;   // leaves room in a file name for ".<time><counter>"
constexpr int RESPOOL_TRIES = 3;        // failed runs of a file before it is moved aside
constexpr char BAD_DIR[] = "bad";       // where, under the incoming directory

mutex_handle artque_mutex = -1;
unsigned long batch_counter = 0;
// Plain arrays: a respool thread that outlives exit_artque still reads them.
char spool_dir[PATH_SIZE];
char incoming_dir[PATH_SIZE];
char respool_file[PATH_SIZE];
char respool_cmd[RESPOOL_CMD_SIZE];

// The respool thread runs while run_generation holds the number it was
// started with; exit_artque moves the number on. live_threads counts them.
std::atomic<unsigned long> run_generation{0};
std::atomic<int> live_threads{0};
std::atomic<long> tick_ms{1000};

// The respool thread's own: the incoming name of the file in respool_file
// ("" until known) and the failed runs of that file so far.
std::string respool_name;
int respool_failures = 0;

bool queue_ready()
{
    if (__atomic_load_n(&artque_mutex, __ATOMIC_ACQUIRE) == -1) {
        ksyslog(LOG_ERR, "Article queue not initialized");
        return false;
    }
    return true;
}

// Makes a finished rename in dir durable.
void sync_dir(const char *dir)
{
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes data to a fresh hidden file of the incoming directory (the respool
// thread passes over names beginning with "."), on disk when it returns.
// 0 with its path in *temp, or -1 after logging (nothing left behind).
int write_hidden(const char *data, size_t len, std::string *temp)
{
    *temp = std::string(incoming_dir) + "/.batchXXXXXX";
    make_path_dirs(temp->c_str());
    int fd = mkostemp(temp->data(), O_CLOEXEC);
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", temp->c_str(), strerror(errno));
        return -1;
    }
    int rc = write_all(fd, data, len) == 0 && fsync(fd) == 0 ? 0 : -1;
    int err = errno;
    if (close(fd) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc < 0) {
        ksyslog(LOG_ERR, "%s: %s", temp->c_str(), strerror(err ? err : EIO));
        unlink(temp->c_str());
    }
    return rc;
}

// Takes the next file for the unpacker: the respool file left by an earlier
// cycle (or run: then named after the time it is taken up), else the first
// file of the incoming directory. 1 when there is one.
int next_respool()
{
    if (access(respool_file, F_OK) == 0) {
        if (respool_name.empty()) {
            char name[32];
            snprintf(name, sizeof name, "respool.%lx", (unsigned long)time(nullptr));
            respool_name = name;
            respool_failures = 0;
        }
        return 1;
    }
    mutex_lock lock(&artque_mutex, GRAB_LOCK_MS);
    if (!lock.ok())
        return 0;
    if (grab_quefile(incoming_dir, respool_file, &respool_name) != 0)
        return 0;
    respool_failures = 0;
    sync_dir(spool_dir);
    sync_dir(incoming_dir);
    return 1;
}

// Moves the respool file that failed too often into the bad directory under
// its incoming name (a number added when that is taken), so that the files
// behind it go on; logs where it went.
void move_aside()
{
    std::string dir = std::string(incoming_dir) + "/" + BAD_DIR;
    std::string base = dir + "/" + respool_name, target = base;
    mutex_lock lock(&artque_mutex, GRAB_LOCK_MS);
    if (!lock.ok())
        return;                      // tried again after the next failure
    make_path_dirs(target.c_str());
    int rc;
    for (int n = 1; (rc = rename_noreplace(respool_file, target.c_str())) != 0 && errno == EEXIST &&
                    n < 1000;
         n++)
        target = base + "." + std::to_string(n);
    if (rc != 0) {
        ksyslog(LOG_ERR, "%s: %s", target.c_str(), strerror(errno));
        return;
    }
    sync_dir(dir.c_str());
    sync_dir(spool_dir);
    ksyslog(LOG_ERR, "Batch %s failed %d times, moved to %s", respool_name.c_str(),
            respool_failures, target.c_str());
    respool_name.clear();
    respool_failures = 0;
}

void respool_once()
{
    ksyslog(LOG_INFO, "Respooling %s", respool_file);
    int status = ksystem(respool_cmd);
    if (status != 0) {
        ksyslog(LOG_ERR, "Error %d: %s", status, respool_cmd);
        if (++respool_failures >= RESPOOL_TRIES)
            move_aside();
        return;
    }
    respool_name.clear();
    respool_failures = 0;
    if (xremove(respool_file) != 0)
        ksyslog(LOG_ERR, "%s: %s", respool_file, strerror(errno));
}

// A stop is seen within this, however long a waiting step is.
constexpr long STOP_SLICE_MS = 10;

void artque_thread(void *arg)
{
    unsigned long mine = (unsigned long)(uintptr_t)arg;
    auto running = [mine] { return run_generation.load() == mine; };
    while (running()) {
        for (int i = 0; i < RESPOOL_WAIT_STEPS && running(); i++)
            for (long left = tick_ms.load(); left > 0 && running(); left -= STOP_SLICE_MS)
                ms_sleep(left < STOP_SLICE_MS ? left : STOP_SLICE_MS);
        if (!running())
            break;
        if (servermode.load() != MODE_RUNNING || !cfg.auto_queue)
            continue;
        if (next_respool())
            respool_once();
    }
    live_threads--;
}

// The path quoted for the command processor.
std::string shell_word(const char *text)
{
    std::string out = "'";
    for (const char *p = text; *p; p++)
        out += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return out + "'";
}

} // namespace

void set_artque_tick_ms(long ms) { tick_ms = ms > 0 ? ms : 1; }

void queue_peer_name(const char *host, uint32_t addr, char *out, size_t size)
{
    size_t len = host ? strlen(host) : 0;
    bool ok = len > 0 && len <= PEER_NAME_MAX && host[0] != '.';
    for (size_t i = 0; ok && i < len; i++) {
        char ch = host[i];
        ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
             ch == '.' || ch == '-';
    }
    char dotted[16];
    if (!ok)
        format_addr(addr, dotted);
    snprintf(out, size, "%s", ok ? host : dotted);
}

int init_artque(const char *spooldir, const char *rnewscall)
{
    if (artque_mutex != -1)
        return 0;
    std::string spool = spooldir ? spooldir : "";
    std::string quoted = shell_word((spool + "/respool").c_str());
    snprintf(spool_dir, sizeof spool_dir, "%s", spool.empty() ? "." : spool.c_str());
    int a = snprintf(incoming_dir, sizeof incoming_dir, "%s/incoming", spool.c_str());
    int b = snprintf(respool_file, sizeof respool_file, "%s/respool", spool.c_str());
    int c = snprintf(respool_cmd, sizeof respool_cmd, "%s < %s", rnewscall ? rnewscall : "",
                     quoted.c_str());
    if (a < 0 || b < 0 || c < 0 || a + 11 >= (int)sizeof incoming_dir ||
        c >= (int)sizeof respool_cmd) {
        ksyslog(LOG_ERR, "%s/incoming: %s", spool.c_str(), strerror(ENAMETOOLONG));
        return -1;
    }
    mutex_handle h = create_mutex();
    if (h == -1)
        return -1;
    batch_counter = 0;
    __atomic_store_n(&artque_mutex, h, __ATOMIC_RELEASE);
    unsigned long gen = ++run_generation;
    live_threads++;
    if (start_thread(artque_thread, (void *)(uintptr_t)gen, MIN_THREAD_STACK) != 0)
        live_threads--;
    return 0;
}

void exit_artque()
{
    if (artque_mutex == -1)
        return;
    ++run_generation;
    // Two seconds at most for a thread that runs a batch.
    for (int i = 0; i < 2000 / STOP_SLICE_MS && live_threads.load() > 0; i++)
        ms_sleep(STOP_SLICE_MS);
    mutex_handle h = __atomic_exchange_n(&artque_mutex, -1, __ATOMIC_ACQ_REL);
    destroy_mutex(h);
}

int que_batch(const char *host, uint32_t addr, const char *data, size_t len)
{
    if (!queue_ready())
        return -1;
    std::string temp;
    if (write_hidden(data, len, &temp) < 0)
        return -1;
    char peer[PEER_NAME_MAX + 1];
    queue_peer_name(host, addr, peer, sizeof peer);
    int rc = -1;
    {
        mutex_lock lock(&artque_mutex, BATCH_LOCK_MS);
        if (lock.ok()) {
            // A name left by an earlier run may exist: the counter moves on.
            for (int tries = 0; tries < 100; tries++) {
                batch_counter++;
                char name[PATH_SIZE + PEER_NAME_MAX + 40];
                snprintf(name, sizeof name, "%s/%s.%lx%lx", incoming_dir, peer,
                         (unsigned long)time(nullptr), batch_counter);
                if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name, RENAME_NOREPLACE) == 0) {
                    rc = 0;
                    break;
                }
                if (errno != EEXIST) {
                    ksyslog(LOG_ERR, "%s: %s", name, strerror(errno));
                    break;
                }
            }
        }
    }
    if (rc == 0)
        sync_dir(incoming_dir);
    else
        unlink(temp.c_str());
    return rc;
}

int que_article(const char *host, uint32_t addr, article_record *rec)
{
    if (!queue_ready())
        return -1;
    char peer[PEER_NAME_MAX + 1];
    queue_peer_name(host, addr, peer, sizeof peer);
    std::string path = std::string(incoming_dir) + "/" + peer;
    mutex_lock lock(&artque_mutex, ARTICLE_LOCK_MS);
    if (!lock.ok())
        return -1;
    FILE *f = xfopen(path.c_str(), "ab");
    if (!f) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    off_t before = fstat(fileno(f), &st) == 0 ? st.st_size : -1;
    rec->size = 0;
    bool ok = before >= 0 && spew_article(f, rec, "rnews", 0, 0) >= 0 && fflush(f) == 0 &&
              fsync(fileno(f)) == 0;
    int err = errno;
    if (!ok && before >= 0) {
        // What was appended is cut away, so the file stays a clean batch.
        fflush(f);
        if (ftruncate(fileno(f), before) != 0 || fsync(fileno(f)) != 0)
            ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
    }
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
        if (truncate(path.c_str(), before) != 0)
            ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
    }
    if (!ok) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(err ? err : EIO));
        return -1;
    }
    if (before == 0)
        sync_dir(incoming_dir);
    return 0;
}
