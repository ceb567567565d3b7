// Client table, host table and user table behind client_mutex, taken for each
// operation by a scoped table_lock; admission with its table of limits, one
// host's share of the connections and the welcome line; per-host accounting
// by the linger thread; the load meter and free-space probes. Called by the
// connection threads, AUTHINFO, the control channel and start-up/shutdown.
// Entries are never freed after the table is retired: threads still running
// may hold them.
#include "server/conn/clientab.h"
#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/modes.h"
#include "server/words.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "support/test_hooks.h"
#include <ctype.h>
#include <errno.h>
#include <mutex>
#include <new>
#include <optional>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <time.h>
#include <vector>

struct host_entry {
    uint32_t addr;
    char name[HOSTNAME_SIZE];
    int articles_sent, groups_selected, posts_accepted, posts_rejected, busy_ms;
    long connect_time;
    int xfer_accepted, xfer_refused, xfer_rejected;
    int open_connections;
};

struct user_entry {
    uint32_t addr;
    char user[128];
    char host[HOSTNAME_SIZE];
    int logins;
};

static mutex_handle client_mutex = -1;
static std::atomic<bool> table_retired{false};
static std::vector<client_entry *> clients;
static std::vector<host_entry *> hosts;
static std::vector<user_entry *> users;
static std::atomic<int> trace{0};
static std::atomic<long> linger_ms{15000};
// Guards every client's user name: written by its own thread, read by a kick.
static std::mutex user_name_lock;

#define TRACE(...) do { if (trace.load()) ksyslog(LOG_DEBUG, __VA_ARGS__); } while (0)

static const char *plural(int n) { return n == 1 ? "" : "s"; }

// client_mutex for one operation, released when the guard leaves its scope;
// ok() is false when it could not be had or the table has been retired.
class table_lock {
public:
    explicit table_lock(long timeout_ms)
    {
        if (table_retired.load())
            return;
        lock_.emplace(&client_mutex, timeout_ms);
        if (!lock_->ok() || table_retired.load())
            lock_.reset();
    }
    bool ok() const { return lock_.has_value(); }

private:
    std::optional<mutex_lock> lock_;
};

static void internal_garbage()
{
    ksyslog(LOG_CRIT, "Internal garbage, restart Korvan");
    fputs("Internal garbage, restart Korvan\n", stderr);
}

int init_clientab()
{
    client_mutex = create_mutex();
    if (client_mutex == -1)
        return -1;
    table_retired = false;
    return 0;
}

int exit_clientab()
{
    // Entries stay allocated: connection and linger threads still use them, and
    // their later requests fail once the table is retired.
    if (client_mutex == -1)
        return 0;
    mutex_lock lock(&client_mutex, 41172);
    table_retired = true;
    return 0;
}

int debug_clientab(int on)
{
    trace = on;
    return on;
}

void set_linger_ms(long ms) { linger_ms = ms; }

int client_count()
{
    table_lock lock(41605);
    return lock.ok() ? (int)clients.size() : -1;
}

void shut_client_reads()
{
    table_lock lock(41607);
    if (!lock.ok())
        return;
    // A client's socket stays open while its entry is in the table.
    for (client_entry *c : clients)
        shutdown(c->sock, SHUT_RD);
}

void set_client_user(client_entry *c, const char *user)
{
    std::lock_guard<std::mutex> g(user_name_lock);
    snprintf(c->user, sizeof c->user, "%s", user ? user : "");
}

void get_client_user(const client_entry *c, char out[CLIENT_USER_SIZE])
{
    std::lock_guard<std::mutex> g(user_name_lock);
    memcpy(out, c->user, CLIENT_USER_SIZE);
    out[CLIENT_USER_SIZE - 1] = '\0';
}

// --- Connection thread numbers --------------------------------------------

static std::mutex number_lock;
static std::vector<bool> numbers_used;   // index n-1 for number n
static thread_local unsigned my_number = 0;

unsigned acquire_thread_number()
{
    std::lock_guard<std::mutex> g(number_lock);
    size_t i = 0;
    while (i < numbers_used.size() && numbers_used[i])
        i++;
    if (i == numbers_used.size())
        numbers_used.push_back(true);
    else
        numbers_used[i] = true;
    my_number = (unsigned)i + 1;
    return my_number;
}

void release_thread_number()
{
    std::lock_guard<std::mutex> g(number_lock);
    if (my_number > 0 && my_number <= numbers_used.size())
        numbers_used[my_number - 1] = false;
    my_number = 0;
}

unsigned current_thread_number() { return my_number; }

// --- Measuring ---------------------------------------------------------------

static std::atomic<uint32_t> load_avg{31};
static std::once_flag meter_started;

uint32_t load_step(uint32_t avg, unsigned long elapsed_ms)
{
    uint32_t late = elapsed_ms < 1000 ? 0 : (uint32_t)(elapsed_ms - 1000);
    return avg - avg / 32 + late / 32;
}

void set_load_average(uint32_t avg) { load_avg = avg; }

// How late an idle-priority thread wakes from a one-second sleep, smoothed
// over about 32 seconds.
static void load_meter(void *)
{
    set_priority(-1);
    unsigned long last = ms_count();
    for (;;) {
        ms_sleep(1000);
        unsigned long now = ms_count();
        load_avg = load_step(load_avg.load(), now - last);
        last = now;
    }
}

int system_load()
{
    std::call_once(meter_started, [] { start_thread(load_meter, nullptr, MIN_THREAD_STACK); });
    return (int)load_avg.load() - 31;
}

// Free megabytes of the file system holding path (or its nearest existing
// parent), or of memory (MemAvailable) for nullptr; -1 when it cannot be read.
long mbytes_avail(const char *path)
{
    if (path) {
        std::string p = *path ? path : ".";
        struct statvfs st;
        for (;;) {
            if (statvfs(p.c_str(), &st) == 0)
                return (long)((unsigned long long)st.f_bavail * st.f_frsize / 1048576ULL);
            if (errno != ENOENT && errno != ENOTDIR)
                return -1;
            while (p.size() > 1 && p.back() == '/')
                p.pop_back();
            size_t slash = p.rfind('/');
            if (slash == std::string::npos)
                p = ".";
            else if (slash == 0)
                p = "/";
            else
                p.erase(slash);
            if (p == "/" || p == ".") {
                if (statvfs(p.c_str(), &st) != 0)
                    return -1;
                return (long)((unsigned long long)st.f_bavail * st.f_frsize / 1048576ULL);
            }
        }
    }
    FILE *f = fopen("/proc/meminfo", "re");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "MemAvailable: %ld kB", &kb) == 1)
            break;
        kb = -1;
    }
    fclose(f);
    return kb < 0 ? -1 : kb / 1024;
}

// --- Admission -----------------------------------------------------------------

// Sends the refusal reply, logs why at level and returns nullptr, the result
// of a refused admission.
static client_entry *refuse(int sock, int code, const char *reply, int level, const char *fmt,
                            ...) __attribute__((format(printf, 5, 6)));
static client_entry *refuse(int sock, int code, const char *reply, int level, const char *fmt,
                            ...)
{
    SoStreamPrintf(sock, "%d %s\r\n", code, reply);
    va_list ap;
    va_start(ap, fmt);
    kvsyslog(level, fmt, ap);
    va_end(ap);
    return nullptr;
}

static long thread_figure() { return (long)current_thread_number(); }
static long connection_figure() { return client_count(); }
static long load_figure() { return system_load(); }
static long disk_figure() { return mbytes_avail(get_newsdir()); }
static long core_figure() { return mbytes_avail(nullptr); }

// The admission limits in the order they are checked: a limit of 0 is off;
// otherwise a figure at or above a maximum, or below a minimum, refuses with
// 400, the reply text and the log line (the figure and the host name).
struct admission_limit {
    std::atomic<int32_t> *limit;
    long (*figure)();
    bool minimum;
    const char *reply;
    const char *log_fmt;
};

static const admission_limit admission_limits[] = {
    {&cfg.max_threads, thread_figure, false, "Too many processes. Try later.",
     "Too many threads (%ld), reject %s"},
    {&cfg.max_connections, connection_figure, false, "Too many connections. Try later.",
     "Too many connections (%ld), reject %s"},
    {&cfg.max_load, load_figure, false, "System overloaded. Try later.",
     "System overload (%ld), reject %s"},
    {&cfg.min_disk_mb, disk_figure, true, "System overloaded. Try later.",
     "Disk space low (%ldM), reject %s"},
    {&cfg.min_core_mb, core_figure, true, "System overloaded. Try later.",
     "Memory low (%ldM), reject %s"},
};

static const admission_limit &connection_limit = admission_limits[1];

// The first limit that refuses, nullptr when all let the connection in.
static const admission_limit *limit_reached(long *figure)
{
    for (const admission_limit &l : admission_limits) {
        long limit = l.limit->load();
        if (limit == 0)
            continue;
        *figure = l.figure();
        if (l.minimum ? *figure < limit : *figure >= limit)
            return &l;
    }
    return nullptr;
}

static void log_connected(const char *host, uint32_t addr)
{
    if (isdigit((unsigned char)host[0])) {
        ksyslog(LOG_INFO, "%s connected", host);
    } else {
        char dotted[16];
        format_addr(addr, dotted);
        ksyslog(LOG_INFO, "%s (%s) connected", host, dotted);
    }
}

// Why add_client refused a connection that passed the limits and the check.
enum { NO_TABLE_LOCK, TABLE_FULL, HOST_FULL, NO_MEMORY };

// The host entry of addr, appended (and logged) when there is none, and a new
// client entry with the connection's permissions, all under client_mutex.
// nullptr when refused: *why says why, *count holds the connections then.
static client_entry *add_client(int sock, const char *host, uint32_t addr,
                                const access_perms &perms, int *why, long *count)
{
    table_lock lock(41262);
    if (!lock.ok()) {
        *why = NO_TABLE_LOCK;
        return nullptr;
    }
    // Admissions run side by side, so the connection count is taken again
    // where the entry is added: the limit holds however many arrive at once.
    int max_conn = cfg.max_connections;
    if (max_conn && (int)clients.size() >= max_conn) {
        *why = TABLE_FULL;
        *count = (long)clients.size();
        return nullptr;
    }
    TRACE("Create client entry for %s", host);
    host_entry *h = nullptr;
    for (host_entry *e : hosts)
        if (e->addr == addr) {
            h = e;
            break;
        }
    // One host may not take the connections of all others.
    int max_host = cfg.host_connections;
    if (h && max_host && h->open_connections >= max_host) {
        *why = HOST_FULL;
        *count = h->open_connections;
        return nullptr;
    }
    client_entry *c = nullptr;
    try {
        if (!h) {
            h = new host_entry{};
            h->addr = addr;
            snprintf(h->name, sizeof h->name, "%s", host);
            h->connect_time = (long)time(nullptr);
            hosts.push_back(h);
            log_connected(host, addr);
        }
        c = new client_entry{};
        clients.push_back(c);
    } catch (const std::bad_alloc &) {
        delete c;
        *why = NO_MEMORY;
        return nullptr;
    }
    h->open_connections++;
    TRACE("%d connection%s to %s", h->open_connections, plural(h->open_connections), h->name);
    TRACE("%d connection%s in total", (int)clients.size(), plural((int)clients.size()));
    c->thread_id = current_thread_number();
    c->addr = addr;
    c->sock = sock;
    c->buf = SoStreamBufCreate(sock);
    c->perms = perms;
    c->host = h->name;
    c->article.peer = c->host;
    return c;
}

client_entry *create_client(int sock, const char *host, uint32_t addr)
{
    long figure = 0;
    if (const admission_limit *l = limit_reached(&figure))
        return refuse(sock, 400, l->reply, LOG_WARNING, l->log_fmt, figure, host);

    access_perms perms;
    std::string access_file = cfg_text(runtime_text::KORVANHOSTACCESSFILE);
    if (host_access(access_file.c_str(), host, addr, &perms) != 0) {
        free_perms(&perms);
        return refuse(sock, 502, "NNTP server can't talk to you. Goodbye.", LOG_WARNING,
                      "%s: *!*!* ILLEGAL ACCESS *!*!*", host);
    }

    int why = NO_MEMORY;
    long count = 0;
    client_entry *c = add_client(sock, host, addr, perms, &why, &count);
    if (!c) {
        free_perms(&perms);
        switch (why) {
        case NO_TABLE_LOCK:
            return refuse(sock, 400, "System overloaded. Try later.", LOG_WARNING,
                          "Can't get mutex access, reject %s", host);
        case TABLE_FULL:
            return refuse(sock, 400, connection_limit.reply, LOG_WARNING,
                          connection_limit.log_fmt, count, host);
        case HOST_FULL:
            return refuse(sock, 400, "Too many connections from your host. Try later.",
                          LOG_WARNING, "Too many connections (%ld) from one host, reject %s",
                          count, host);
        default:
            return refuse(sock, 400, "System overloaded. Try later.", LOG_ERR,
                          "Out of memory, reject %s", host);
        }
    }

    TRACE("Welcoming %s", c->host);
    bool may_post = c->perms.can_post && servermode.load() == MODE_RUNNING;
    SoStreamPrintf(sock, "%d %s (%s).\r\n", may_post ? 200 : 201, cfg.KORVANWELCOME,
                   may_post ? "posting ok" : "no posting");
    return c;
}

// --- Teardown and accounting -------------------------------------------------------

struct linger_arg {
    uint32_t addr;
    char name[HOSTNAME_SIZE];
};

static void host_linger_thread(void *arg);

// The login of c counted out of the user table (only a counted login has a
// user entry: a USER without a good PASS has none). -1 when it is missing.
static int drop_login(const client_entry *c)
{
    char user[CLIENT_USER_SIZE];
    get_client_user(c, user);
    if (!c->logged_in || !user[0])
        return 0;
    int i = (int)users.size() - 1;
    while (i >= 0 && !(users[i]->addr == c->addr && strcmp(users[i]->user, user) == 0))
        i--;
    if (i < 0)
        return -1;
    user_entry *u = users[i];
    if (--u->logins <= 0) {
        ksyslog(LOG_INFO, "%s@%s logged out", u->user, u->host);
        users.erase(users.begin() + i);
        delete u;
    }
    return 0;
}

// The counters of c added to its host entry; the host's last connection
// starts its linger thread. -1 when the host entry is missing.
static int sum_into_host(const client_entry *c)
{
    int i = (int)hosts.size() - 1;
    while (i >= 0 && hosts[i]->addr != c->addr)
        i--;
    if (i < 0)
        return -1;
    host_entry *h = hosts[i];
    TRACE("Statistic update for %s", h->name);
    h->articles_sent += c->articles_sent;
    h->groups_selected += c->groups_selected;
    h->posts_accepted += c->posts_accepted;
    h->posts_rejected += c->posts_rejected;
    h->busy_ms += c->busy_ms;
    h->xfer_accepted += c->xfer_accepted;
    h->xfer_refused += c->xfer_refused;
    h->xfer_rejected += c->xfer_rejected;
    if (--h->open_connections <= 0) {
        TRACE("Starting delay thread");
        linger_arg *la = new (std::nothrow) linger_arg{};
        if (!la) {
            ksyslog(LOG_ERR, "Out of memory, no summary of %s", h->name);
        } else {
            la->addr = h->addr;
            snprintf(la->name, sizeof la->name, "%s", h->name);
            if (start_thread(host_linger_thread, la, MIN_THREAD_STACK) != 0)
                delete la;
        }
    }
    return 0;
}

// c taken out of the client table; -1 when it is not there.
static int remove_client(const client_entry *c)
{
    int i = (int)clients.size() - 1;
    while (i >= 0 && clients[i] != c)
        i--;
    if (i < 0)
        return -1;
    clients.erase(clients.begin() + i);
    return 0;
}

int destroy_client(client_entry *c)
{
    SoStreamBufDestroy(c->buf);
    c->buf = nullptr;
    // The article buffers go back at once, also when the entry must stay
    // behind below because a table could not be brought in step.
    {
        linbuf head(std::move(c->article.head)), values(std::move(c->article.values)),
            body(std::move(c->article.body));
        std::string().swap(c->article.feed_text);
    }
    {
        table_lock lock(41373);
        if (!lock.ok()) {
            // A retired table is the end of the run, not a fault.
            if (!table_retired.load())
                ksyslog(LOG_WARNING, "Can't get mutex access to remove %s", c->host);
            return -1;
        }
        TRACE("Destroy entries of %s", c->host);
        if (drop_login(c) != 0 || sum_into_host(c) != 0 || remove_client(c) != 0) {
            // A table lost an entry this connection made: left as it is.
            internal_garbage();
            return -1;
        }
    }
    free_perms(&c->perms);
    delete c;
    return 0;
}

// Writes the summary of a host 15 s after its last connection ended, unless
// it connected again meanwhile (a later linger thread then writes it).
static void host_linger_thread(void *arg)
{
    linger_arg la = *(linger_arg *)arg;
    delete (linger_arg *)arg;
    char dotted[16];
    format_addr(la.addr, dotted);
    TRACE("Delay stat output for %s", dotted);
    ms_sleep(linger_ms.load());
    TRACE("Delay time elapsed");
    table_lock lock(41529);
    if (!lock.ok()) {
        if (!table_retired.load())
            ksyslog(LOG_ERR, "Can't get mutex access to remove %s", la.name);
        return;
    }
    int i = (int)hosts.size() - 1;
    while (i >= 0 && hosts[i]->addr != la.addr)
        i--;
    if (i < 0 || hosts[i]->open_connections > 0)
        return;
    host_entry *h = hosts[i];
    h->connect_time = (long)time(nullptr) - h->connect_time;
    if (h->articles_sent || h->groups_selected)
        ksyslog(LOG_NOTICE, "%s exit articles %d groups %d", h->name, h->articles_sent,
                h->groups_selected);
    if (h->posts_accepted || h->posts_rejected)
        ksyslog(LOG_NOTICE, "%s posts received %d rejected %d", h->name, h->posts_accepted,
                h->posts_rejected);
    if (h->xfer_accepted || h->xfer_refused || h->xfer_rejected)
        ksyslog(LOG_NOTICE, "%s closed seconds %d accepted %d refused %d rejected %d", h->name,
                (int)h->connect_time, h->xfer_accepted, h->xfer_refused, h->xfer_rejected);
    ksyslog(LOG_NOTICE, "%s times user %d.000 system 0.000 elapsed %ld", h->name,
            h->busy_ms / 1000, h->connect_time);
    if ((h->posts_accepted || h->xfer_accepted) && servermode.load() == MODE_RUNNING) {
        TRACE("Flushing buffers");
        flush_overview();
        flush_groupindex();
        save_active(cfg.KORVANACTIVEFILE, 1);
    }
    hosts.erase(hosts.begin() + i);
    delete h;
    TRACE("Host removed from list");
}

// --- Listings, logins and kicks --------------------------------------------

int get_hostentry(int index, std::string *out)
{
    table_lock lock(41625);
    if (!lock.ok() || index < 0 || index >= (int)hosts.size())
        return -1;
    *out = hosts[index]->name;
    return 0;
}

int get_userentry(int index, std::string *out)
{
    table_lock lock(41645);
    if (!lock.ok() || index < 0 || index >= (int)users.size())
        return -1;
    *out = std::string(users[index]->user) + "@" + users[index]->host;
    return 0;
}

int add_userentry(uint32_t addr, const char *host, const char *user)
{
    table_lock lock(41669);
    if (!lock.ok()) {
        ksyslog(LOG_WARNING, "Can't get mutex access to add %s", user);
        return -1;
    }
    user_entry *u = nullptr;
    for (user_entry *e : users)
        if (e->addr == addr && strcmp(e->user, user) == 0) {
            u = e;
            break;
        }
    if (!u) {
        u = new (std::nothrow) user_entry{};
        if (!u) {
            ksyslog(LOG_ERR, "Out of memory, login of %s@%s not recorded", user, host);
            return -1;
        }
        u->addr = addr;
        snprintf(u->user, sizeof u->user, "%s", user);
        snprintf(u->host, sizeof u->host, "%s", host);
        users.push_back(u);
        ksyslog(LOG_INFO, "%s@%s logged in", u->user, u->host);
    }
    u->logins++;
    return 0;
}

int kick_entries(char *text)
{
    const char *user = nullptr, *host = text;
    char *at = strchr(text, '@');
    if (at) {
        *at = '\0';
        user = text;
        host = at + 1;
    }
    table_lock lock(41718);
    if (!lock.ok())
        return -1;
    int kicked = 0;
    for (client_entry *c : clients) {
        if (strcmp(c->host, host) != 0)
            continue;
        if (user) {
            char name[CLIENT_USER_SIZE];
            get_client_user(c, name);
            if (strcmp(name, user) != 0)
                continue;
        }
        c->kicked = 1;
        kicked++;
    }
    return kicked ? 0 : -1;
}

client_entry *find_client(unsigned thread_id)
{
    table_lock lock(41605);
    if (!lock.ok())
        return nullptr;
    for (client_entry *c : clients)
        if (c->thread_id == thread_id)
            return c;
    return nullptr;
}
