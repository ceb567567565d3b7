// Client table, host table and user table behind client_mutex; admission with
// its limits and welcome line; per-host accounting by the linger thread; the
// load meter and free-space probes. Called by the connection threads, AUTHINFO,
// the control channel and start-up/shutdown. Entries are never freed after the
// table is retired: threads still running may hold them.
#include "server/conn/clientab.h"
#include "newsdb/active.h"
#include "newsdb/dircache.h"
#include "newsdb/overview.h"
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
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

// Takes client_mutex; fails once the table has been retired.
static bool lock_table(long timeout_ms)
{
    if (table_retired.load() || request_mutex(&client_mutex, timeout_ms) != 0)
        return false;
    if (table_retired.load()) {
        release_mutex(client_mutex);
        return false;
    }
    return true;
}

static void unlock_table() { release_mutex(client_mutex); }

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
    bool held = request_mutex(&client_mutex, 41172) == 0;
    table_retired = true;
    if (held)
        release_mutex(client_mutex);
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
    if (!lock_table(41605))
        return -1;
    int n = (int)clients.size();
    unlock_table();
    return n;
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

void free_perms(access_perms *perms)
{
    free(perms->read_groups);
    free(perms->nopost_groups);
    memset(perms, 0, sizeof *perms);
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

// How late an idle-priority thread wakes from a one-second sleep, smoothed
// over about 32 seconds. An early wake counts as on time.
static void load_meter(void *)
{
    set_priority(-1);
    unsigned long last = ms_count();
    for (;;) {
        ms_sleep(1000);
        unsigned long now = ms_count();
        unsigned long elapsed = now - last;
        if (elapsed < 1000)
            elapsed = 1000;
        uint32_t late = (uint32_t)(elapsed - 1000);
        uint32_t avg = load_avg.load();
        load_avg = avg - avg / 32 + late / 32;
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

static void refuse(int sock, int code, const char *text)
{
    SoStreamPrintf(sock, "%d %s\r\n", code, text);
}

static client_entry *too_many_connections(int sock, int n, const char *host)
{
    refuse(sock, 400, "Too many connections. Try later.");
    ksyslog(LOG_WARNING, "Too many connections (%d), reject %s", n, host);
    return nullptr;
}

client_entry *create_client(int sock, const char *host, uint32_t addr)
{
    unsigned tnum = current_thread_number();
    long figure;
    int max_threads = cfg.max_threads, max_conn = cfg.max_connections;
    int max_load = cfg.max_load, min_disk = cfg.min_disk_mb, min_core = cfg.min_core_mb;

    if (max_threads && tnum >= (unsigned)max_threads) {
        refuse(sock, 400, "Too many processes. Try later.");
        ksyslog(LOG_WARNING, "Too many threads (%d), reject %s", (int)tnum, host);
        return nullptr;
    }
    if (max_conn) {
        int n = client_count();
        if (n >= max_conn)
            return too_many_connections(sock, n, host);
    }
    if (max_load && (figure = system_load()) >= max_load) {
        refuse(sock, 400, "System overloaded. Try later.");
        ksyslog(LOG_WARNING, "System overload (%ld), reject %s", figure, host);
        return nullptr;
    }
    if (min_disk && (figure = mbytes_avail(cfg.KORVANNEWSDIR)) < min_disk) {
        refuse(sock, 400, "System overloaded. Try later.");
        ksyslog(LOG_WARNING, "Disk space low (%ldM), reject %s", figure, host);
        return nullptr;
    }
    if (min_core && (figure = mbytes_avail(nullptr)) < min_core) {
        refuse(sock, 400, "System overloaded. Try later.");
        ksyslog(LOG_WARNING, "Memory low (%ldM), reject %s", figure, host);
        return nullptr;
    }

    access_perms perms;
    std::string access_file = cfg_text(cfg.KORVANHOSTACCESSFILE);
    if (host_access(access_file.c_str(), host, addr, &perms) != 0) {
        free_perms(&perms);
        refuse(sock, 502, "NNTP server can't talk to you. Goodbye.");
        ksyslog(LOG_WARNING, "%s: *!*!* ILLEGAL ACCESS *!*!*", host);
        return nullptr;
    }

    if (!lock_table(41262)) {
        free_perms(&perms);
        refuse(sock, 400, "System overloaded. Try later.");
        ksyslog(LOG_WARNING, "Can't get mutex access, reject %s", host);
        return nullptr;
    }
    // Admissions run side by side, so the connection count is taken again
    // where the entry is added: the limit holds however many arrive at once.
    if (max_conn && (int)clients.size() >= max_conn) {
        int n = (int)clients.size();
        unlock_table();
        free_perms(&perms);
        return too_many_connections(sock, n, host);
    }
    TRACE("Create client entry for %s", host);
    host_entry *h = nullptr;
    for (host_entry *e : hosts)
        if (e->addr == addr) {
            h = e;
            break;
        }
    client_entry *c = nullptr;
    try {
        if (!h) {
            h = new host_entry{};
            h->addr = addr;
            snprintf(h->name, sizeof h->name, "%s", host);
            h->connect_time = (long)time(nullptr);
            hosts.push_back(h);
            if (isdigit((unsigned char)host[0]))
                ksyslog(LOG_INFO, "%s connected", host);
            else {
                const unsigned char *b = (const unsigned char *)&addr;
                ksyslog(LOG_INFO, "%s (%lu.%lu.%lu.%lu) connected", host, (unsigned long)b[0],
                        (unsigned long)b[1], (unsigned long)b[2], (unsigned long)b[3]);
            }
        }
        c = new client_entry{};
        clients.push_back(c);
    } catch (const std::bad_alloc &) {
        delete c;
        c = nullptr;
    }
    if (!c) {
        unlock_table();
        free_perms(&perms);
        refuse(sock, 400, "System overloaded. Try later.");
        ksyslog(LOG_ERR, "Out of memory, reject %s", host);
        return nullptr;
    }
    h->open_connections++;
    TRACE("%d connection%s to %s", h->open_connections, plural(h->open_connections), h->name);
    TRACE("%d connection%s in total", (int)clients.size(), plural((int)clients.size()));
    c->thread_id = tnum;
    c->addr = addr;
    c->sock = sock;
    c->buf = SoStreamBufCreate(sock);
    c->perms = perms;
    c->host = h->name;
    init_article(&c->article, c->host);
    unlock_table();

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

int destroy_client(client_entry *c)
{
    SoStreamBufDestroy(c->buf);
    c->buf = nullptr;
    free_article(&c->article);

    if (!lock_table(41373)) {
        ksyslog(LOG_WARNING, "Can't get mutex access to remove %s", c->host);
        return -1;
    }
    TRACE("Destroy entries of %s", c->host);
    // Only a counted login has a user entry: a USER without a good PASS has none.
    char user[CLIENT_USER_SIZE];
    get_client_user(c, user);
    if (c->logged_in && user[0]) {
        int i = (int)users.size() - 1;
        while (i >= 0 && !(users[i]->addr == c->addr && strcmp(users[i]->user, user) == 0))
            i--;
        if (i < 0) {
            internal_garbage();
            unlock_table();
            return -1;
        }
        user_entry *u = users[i];
        if (--u->logins <= 0) {
            ksyslog(LOG_INFO, "%s@%s logged out", u->user, u->host);
            users.erase(users.begin() + i);
            delete u;
        }
    }

    int hi = (int)hosts.size() - 1;
    while (hi >= 0 && hosts[hi]->addr != c->addr)
        hi--;
    if (hi < 0) {
        internal_garbage();
        unlock_table();
        return -1;
    }
    host_entry *h = hosts[hi];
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

    int ci = (int)clients.size() - 1;
    while (ci >= 0 && clients[ci] != c)
        ci--;
    if (ci < 0) {
        internal_garbage();
        unlock_table();
        return -1;
    }
    clients.erase(clients.begin() + ci);
    unlock_table();
    free_perms(&c->perms);
    free_words(&c->newnews_words);
    delete c;
    return 0;
}

// Writes the summary of a host 15 s after its last connection ended, unless
// it connected again meanwhile (a later linger thread then writes it).
static void host_linger_thread(void *arg)
{
    linger_arg la = *(linger_arg *)arg;
    delete (linger_arg *)arg;
    const unsigned char *b = (const unsigned char *)&la.addr;
    TRACE("Delay stat output for %lu.%lu.%lu.%lu", (unsigned long)b[0], (unsigned long)b[1],
          (unsigned long)b[2], (unsigned long)b[3]);
    ms_sleep(linger_ms.load());
    TRACE("Delay time elapsed");
    if (!lock_table(41529)) {
        ksyslog(LOG_ERR, "Can't get mutex access to remove %s", la.name);
        return;
    }
    int i = (int)hosts.size() - 1;
    while (i >= 0 && hosts[i]->addr != la.addr)
        i--;
    if (i < 0 || hosts[i]->open_connections > 0) {
        unlock_table();
        return;
    }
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
        flush_dircache();
        save_active(cfg.KORVANACTIVEFILE, 1);
    }
    hosts.erase(hosts.begin() + i);
    delete h;
    TRACE("Host removed from list");
    unlock_table();
}

// --- Listings, logins and kicks --------------------------------------------

static void append(char *buf, size_t size, const char *text)
{
    size_t used = strnlen(buf, size);
    if (used < size)
        snprintf(buf + used, size - used, "%s", text);
}

int get_hostentry(int index, char *buf, size_t size)
{
    if (!lock_table(41625))
        return -1;
    int rc = -1;
    if (index >= 0 && index < (int)hosts.size()) {
        append(buf, size, hosts[index]->name);
        rc = 0;
    }
    unlock_table();
    return rc;
}

int get_userentry(int index, char *buf, size_t size)
{
    if (!lock_table(41645))
        return -1;
    int rc = -1;
    if (index >= 0 && index < (int)users.size()) {
        std::string t = std::string(users[index]->user) + "@" + users[index]->host;
        append(buf, size, t.c_str());
        rc = 0;
    }
    unlock_table();
    return rc;
}

int add_userentry(uint32_t addr, const char *host, const char *user)
{
    if (!lock_table(41669)) {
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
            unlock_table();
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
    unlock_table();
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
    if (!lock_table(41718))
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
    unlock_table();
    return kicked ? 0 : -1;
}

client_entry *find_client(unsigned thread_id)
{
    if (!lock_table(41605))
        return nullptr;
    client_entry *found = nullptr;
    for (client_entry *c : clients)
        if (c->thread_id == thread_id) {
            found = c;
            break;
        }
    unlock_table();
    return found;
}
