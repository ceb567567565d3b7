// Access files: parsing of the host, user and control access files into
// tables, their reload when the file changes, and the three checks. Each
// table is an immutable snapshot behind a shared_ptr swapped under its slot's
// mutex; a lookup keeps its snapshot alive, so a reload never frees what it
// reads. host_access runs in admission, user_access in any connection thread
// (AUTHINFO), ctrl_perms in the control thread, which without a control
// access file also asks the kernel for the sending socket's owner; the log
// lines of refused control requests go through a budget of their own lock.
#include "server/conn/access.h"
#include "server/cfg.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"
#include "support/test_hooks.h"
#include "support/textfile.h"
#include <atomic>
#include <crypt.h>
#include <ctype.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// What identifies the loaded version of a file.
struct file_ident {
    std::string path;
    struct timespec mtime = {};
    off_t size = 0;
    ino_t ino = 0;
    dev_t dev = 0;
};

bool same_file(const file_ident &a, const std::string &path, const struct stat &st)
{
    return a.path == path && a.mtime.tv_sec == st.st_mtim.tv_sec &&
           a.mtime.tv_nsec == st.st_mtim.tv_nsec && a.size == st.st_size && a.ino == st.st_ino &&
           a.dev == st.st_dev;
}

struct host_access_entry {
    std::string host;            // lower case; "default" became "*"
    std::string read_groups;     // valid when has_read
    std::string nopost_groups;   // valid when has_nopost
    bool has_read = false, has_nopost = false;
    int post = 0, read = 0, xfer = 0, read_auth = 0, post_auth = 0;
};

struct user_access_entry {
    std::string user, password, read_groups, nopost_groups;
    bool has_read = false, has_nopost = false;
};

struct ctrl_access_entry {
    std::string host, user, letters;
};

template <class Row> struct access_table {
    bool loaded = false;         // a file with lines was read; ident is valid
    file_ident ident;
    std::vector<Row> rows;
};

template <class Row> struct table_slot {
    std::mutex lock;
    std::shared_ptr<const access_table<Row>> current;
    file_ident refused;          // a version with bad lines that the running server kept out
};

table_slot<host_access_entry> host_slot;
table_slot<user_access_entry> user_slot;
table_slot<ctrl_access_entry> ctrl_slot;

bool perm_trace() { return debug_on(DEBUG_PERM); }

// The control command letters a control rule may name (empty: not checked).
std::string ctrl_command_letters;

// What parse_line made of a line.
enum line_verdict {
    LINE_GOOD,
    LINE_USED,       // a bad letter: the rule stands as read (it grants less), and is told
    LINE_SKIPPED,    // too few fields: no rule
};

// Lines of the user file are told by their place alone: they hold passwords.
bool shows_line(const host_access_entry *) { return true; }
bool shows_line(const user_access_entry *) { return false; }
bool shows_line(const ctrl_access_entry *) { return true; }

template <class Row>
void bad_line(const char *path, int number, const char *line, const std::string &why)
{
    if (shows_line((const Row *)nullptr))
        ksyslog(LOG_ERR, "Bad line in %s:%d: '%s': %s", path, number, line, why.c_str());
    else
        ksyslog(LOG_ERR, "Bad line in %s:%d: %s", path, number, why.c_str());
}

// Splits off the word that starts at p: returns it and moves p past it and
// the blank that ends it (nullptr when the line ended with the word).
std::string take_word(const char *&p)
{
    const char *blank = strchr(p, ' ');
    std::string word = blank ? std::string(p, blank) : std::string(p);
    p = blank ? blank + 1 : nullptr;
    return word;
}

line_verdict parse_line(const char *line, host_access_entry *row, std::string *why)
{
    const char *p = line;
    std::string host = take_word(p);
    if (!p || !strchr(p, ' ')) {
        *why = "too few fields";
        return LINE_SKIPPED;
    }
    std::string access = take_word(p);
    std::string post = take_word(p);
    for (char &c : host)
        c = (char)tolower((unsigned char)c);
    row->host = host == "default" ? "*" : host;

    line_verdict verdict = LINE_GOOD;
    switch (access.empty() ? 0 : access[0]) {
    case 'B': row->read_auth = 1; [[fallthrough]];
    case 'b': row->read = row->xfer = 1; break;
    case 'R': row->read_auth = 1; [[fallthrough]];
    case 'r': row->read = 1; break;
    case 'X': row->read_auth = 1; [[fallthrough]];
    case 'x': row->xfer = 1; break;
    default:
        *why = std::string("access letter '") + access[0] +
               "' is none of b, B, r, R, x, X: the rule denies";
        verdict = LINE_USED;
        break;
    }
    if (!post.empty() && post[0] == 'P')
        row->post = row->post_auth = 1;
    else if (!post.empty() && post[0] == 'p')
        row->post = 1;
    size_t slash = post.find('/');
    if (slash != std::string::npos && slash + 1 < post.size()) {
        row->nopost_groups = post.substr(slash + 1);
        row->has_nopost = true;
    }
    if (p && *p) {
        row->read_groups = p;
        row->has_read = true;
    }
    return verdict;
}

line_verdict parse_line(const char *line, user_access_entry *row, std::string *why)
{
    const char *p = line;
    row->user = take_word(p);
    if (!p) {
        *why = "too few fields";
        return LINE_SKIPPED;
    }
    row->password = take_word(p);
    if (p && *p) {
        std::string rest = p;
        size_t slash = rest.find('/');
        std::string read = rest.substr(0, slash);
        if (!read.empty()) {
            row->read_groups = read;
            row->has_read = true;
        }
        if (slash != std::string::npos && slash + 1 < rest.size()) {
            row->nopost_groups = rest.substr(slash + 1);
            row->has_nopost = true;
        }
    }
    return LINE_GOOD;
}

line_verdict parse_line(const char *line, ctrl_access_entry *row, std::string *why)
{
    const char *p = line;
    row->host = take_word(p);
    if (!p || !strchr(p, ' ')) {
        *why = "too few fields";
        return LINE_SKIPPED;
    }
    row->user = take_word(p);
    // The letters are handed out in a buffer of CTRL_LETTERS_SIZE.
    row->letters.assign(p, strnlen(p, CTRL_LETTERS_SIZE - 1));
    if (row->letters[0] == '*' || ctrl_command_letters.empty())
        return LINE_GOOD;
    std::string unknown;
    for (char c : row->letters)
        if (ctrl_command_letters.find(c) == std::string::npos && unknown.find(c) == std::string::npos)
            unknown += c;
    if (unknown.empty())
        return LINE_GOOD;
    *why = "no control command has the letter" + std::string(unknown.size() > 1 ? "s " : " ") +
           unknown;
    return LINE_USED;
}

// Brings the slot's table up to date with the file now at path and returns
// it. trace: the host file's load messages under the permission trace.
template <class Row>
std::shared_ptr<const access_table<Row>> refresh(table_slot<Row> &slot, const char *path,
                                                 bool trace)
{
    std::shared_ptr<const access_table<Row>> cur;
    {
        std::lock_guard<std::mutex> g(slot.lock);
        cur = slot.current;
    }
    const std::string p = path ? path : "";
    struct stat st;
    bool exists = !p.empty() && stat(p.c_str(), &st) == 0;
    if (exists && cur && cur->loaded && same_file(cur->ident, p, st)) {
        if (trace)
            ksyslog(LOG_DEBUG, "No change in %s", p.c_str());
        return cur;
    }
    // Rules read from this same file before (another file named is read anew).
    bool have_rules = cur && cur->loaded && cur->ident.path == p;
    if (exists && have_rules) {
        std::lock_guard<std::mutex> g(slot.lock);
        if (same_file(slot.refused, p, st))
            return cur;          // told once: kept out until the file changes again
    }

    auto fresh = std::make_shared<access_table<Row>>();
    string_list lines = nullptr;
    std::vector<int> where;
    int count = exists ? load_textfile(p.c_str(), &lines, &where) : 0;
    int bad = 0;
    if (count > 0) {
        fresh->loaded = true;
        fresh->ident.path = p;
        fresh->ident.mtime = st.st_mtim;
        fresh->ident.size = st.st_size;
        fresh->ident.ino = st.st_ino;
        fresh->ident.dev = st.st_dev;
        if (trace)
            ksyslog(LOG_DEBUG, "(Re)Loading %s, %d lines", p.c_str(), count);
        fresh->rows.reserve((size_t)count);
        for (int i = 0; i < count && lines[i]; i++) {
            Row row;
            std::string why;
            line_verdict v = parse_line(lines[i], &row, &why);
            if (v != LINE_GOOD) {
                bad_line<Row>(p.c_str(), where[(size_t)i], lines[i], why);
                bad++;
            }
            if (v != LINE_SKIPPED)
                fresh->rows.push_back(std::move(row));
        }
    } else if (trace && !p.empty()) {
        ksyslog(LOG_DEBUG, "%s not found", p.c_str());
    }
    free_textfile(lines);

    std::lock_guard<std::mutex> g(slot.lock);
    // While rules are in force, a new version with a bad line stays out: a
    // mistyped line must not drop a host's rule from a running server.
    if (bad > 0 && have_rules) {
        ksyslog(LOG_ERR, "%s has %d bad line%s: the rules read from it before stay in force",
                p.c_str(), bad, bad == 1 ? "" : "s");
        slot.refused = fresh->ident;
        return cur;
    }
    std::shared_ptr<const access_table<Row>> result = fresh;
    slot.current = result;
    return result;
}

bool file_exists(const char *path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0;
}

std::string lower_copy(const char *text)
{
    std::string s = text ? text : "";
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

char *dup_text(const std::string &s)
{
    char *p = strdup(s.c_str());
    if (!p)
        ksyslog(LOG_ERR, "Out of memory");
    return p;
}

// Equal texts, compared in time that does not depend on where they differ.
bool same_secret(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// "$id$salt$hash" (and longer forms such as "$y$param$salt$hash").
bool crypt_form(const std::string &field)
{
    if (field.size() < 4 || field[0] != '$')
        return false;
    int dollars = 0;
    for (char c : field)
        dollars += c == '$';
    return dollars >= 3;
}

bool password_matches(const std::string &field, const char *password)
{
    if (!password)
        password = "";
    if (field == "*")
        return true;
    if (crypt_form(field)) {
        auto data = std::make_unique<struct crypt_data>();
        memset(data.get(), 0, sizeof *data);
        const char *hash = crypt_r(password, field.c_str(), data.get());
        return hash && hash[0] != '*' && same_secret(hash, field.c_str());
    }
    return same_secret(field.c_str(), password);
}

} // namespace

void set_ctrl_command_letters(const char *letters) { ctrl_command_letters = letters ? letters : ""; }

void load_host_access(const char *path) { refresh(host_slot, path, perm_trace()); }
void load_user_access(const char *path) { refresh(user_slot, path, false); }
void load_ctrl_access(const char *path) { refresh(ctrl_slot, path, false); }

void free_perms(access_perms *perms)
{
    free(perms->read_groups);
    free(perms->nopost_groups);
    memset(perms, 0, sizeof *perms);
}

int host_access(const char *path, const char *host, uint32_t addr, access_perms *perms)
{
    memset(perms, 0, sizeof *perms);
    std::string name = lower_copy(host);
    char dotted[16];
    format_addr(addr, dotted);
    bool trace = perm_trace();
    if (trace)
        ksyslog(LOG_DEBUG, "Checking permissions for %s (%s)", name.c_str(), dotted);

    if (!file_exists(path)) {
        if (addr_is_local(addr)) {
            perms->can_post = perms->can_read = perms->can_xfer = 1;
            if (trace)
                ksyslog(LOG_DEBUG, "Local access granted");
            return 0;
        }
        ksyslog(LOG_WARNING, "Remote access of %s denied", name.c_str());
        return -1;
    }

    auto table = refresh(host_slot, path, trace);
    for (size_t i = table->rows.size(); i-- > 0;) {
        const host_access_entry &row = table->rows[i];
        if (!wildmat(name.c_str(), row.host.c_str()) && !wildmat(dotted, row.host.c_str())) {
            if (trace)
                ksyslog(LOG_DEBUG, "%s (%s) doesn't match %s", name.c_str(), dotted,
                        row.host.c_str());
            continue;
        }
        if (!row.read && !row.xfer) {
            ksyslog(LOG_WARNING, "Access of %s denied", name.c_str());
            return -1;
        }
        perms->can_post = row.post;
        perms->can_read = row.read;
        perms->can_xfer = row.xfer;
        perms->read_needs_auth = row.read_auth;
        perms->post_needs_auth = row.post_auth;
        if (row.has_read)
            perms->read_groups = dup_text(row.read_groups);
        if (row.has_nopost)
            perms->nopost_groups = dup_text(row.nopost_groups);
        if (trace) {
            ksyslog(LOG_DEBUG, "%s %s %s%s%s %s", host ? host : "",
                    row.read && row.xfer ? "both" : row.read ? "read" : "xfer",
                    row.post ? "post" : "no", row.has_nopost ? "/" : "",
                    row.has_nopost ? row.nopost_groups.c_str() : "",
                    row.has_read ? row.read_groups.c_str() : "");
            if (row.read_auth || row.post_auth)
                ksyslog(LOG_DEBUG, "Authentication required %s",
                        row.read_auth ? "" : "for posting");
        }
        return 0;
    }
    return -1;
}

int user_access(const char *path, const char *user, const char *password, access_perms *perms)
{
    if (!file_exists(path)) {
        ksyslog(LOG_ERR, "%s not found, access denied", path ? path : "");
        return -1;
    }
    if (!user)
        user = "";
    if (perm_trace())
        ksyslog(LOG_DEBUG, "Checking permissions for %s", user);
    auto table = refresh(user_slot, path, false);
    for (size_t i = table->rows.size(); i-- > 0;) {
        const user_access_entry &row = table->rows[i];
        if (!wildmat(user, row.user.c_str()))
            continue;
        if (!password_matches(row.password, password)) {
            ksyslog(LOG_NOTICE, "Bad password from %s", user);
            return -1;
        }
        perms->read_needs_auth = 0;
        perms->post_needs_auth = 0;
        if (row.has_read) {
            free(perms->read_groups);
            perms->read_groups = dup_text(row.read_groups);
        }
        if (row.has_nopost) {
            free(perms->nopost_groups);
            perms->nopost_groups = dup_text(row.nopost_groups);
        }
        return 0;
    }
    return -1;
}

int ctrl_perms_host(const char *path, const char *host, uint32_t addr, long sender_uid,
                    const char *user, char *letters)
{
    std::string name = lower_copy(host);
    if (!user)
        user = "";
    char dotted[16];
    format_addr(addr, dotted);
    bool trace = perm_trace();
    if (trace)
        ksyslog(LOG_DEBUG, "Checking control permissions for %s (%s)", name.c_str(), dotted);

    if (!file_exists(path)) {
        if (!addr_is_local(addr)) {
            ctrl_refusal_log(LOG_NOTICE, "Remote control access of %s denied", name.c_str());
            return -1;
        }
        // The user field proves nothing: the sending socket's owner decides.
        if (sender_uid != 0 && sender_uid != (long)geteuid()) {
            if (sender_uid < 0)
                ctrl_refusal_log(LOG_NOTICE,
                                 "Local control access of %s denied, sending socket not found",
                                 dotted);
            else
                ctrl_refusal_log(LOG_NOTICE, "Local control access of %s denied for uid %ld",
                                 dotted, sender_uid);
            return -1;
        }
        snprintf(letters, CTRL_LETTERS_SIZE, "*");
        if (trace)
            ksyslog(LOG_DEBUG, "Local control access granted for user %s", user);
        return 0;
    }

    auto table = refresh(ctrl_slot, path, false);
    for (size_t i = table->rows.size(); i-- > 0;) {
        const ctrl_access_entry &row = table->rows[i];
        if (!wildmat(name.c_str(), row.host.c_str()) && !wildmat(dotted, row.host.c_str()))
            continue;
        if (!wildmat(user, row.user.c_str()))
            continue;
        snprintf(letters, CTRL_LETTERS_SIZE, "%s", row.letters.c_str());
        if (trace)
            ksyslog(LOG_DEBUG, "Remote control access granted for %s@%s", user, name.c_str());
        return 0;
    }
    return -1;
}

std::vector<std::string> ctrl_rule_hosts(const char *path)
{
    std::vector<std::string> hosts;
    if (!file_exists(path))
        return hosts;
    auto table = refresh(ctrl_slot, path, false);
    for (const ctrl_access_entry &row : table->rows)
        hosts.push_back(row.host);
    return hosts;
}

// True when a rule of the control access file has a host pattern with a
// letter in it: only a name can match such a pattern.
static bool rules_name_hosts(const char *path)
{
    auto table = refresh(ctrl_slot, path, false);
    for (const ctrl_access_entry &row : table->rows)
        for (char ch : row.host)
            if (isalpha((unsigned char)ch))
                return true;
    return false;
}

int ctrl_perms(const char *path, const struct sockaddr_in *peer, int local_port,
               uint32_t local_addr, const char *user, char *letters)
{
    if (!peer)
        return -1;
    char host[128];
    uint32_t addr = peer->sin_addr.s_addr;
    long uid = -1;
    if (file_exists(path)) {
        // A name is looked up (bounded) only where a rule names hosts, so a
        // file of addresses keeps every datagram clear of the resolver.
        if (!rules_name_hosts(path))
            format_addr(addr, host);
        else if (SoGetRemoteHost(peer, host, sizeof host, &addr) != 0)
            return -1;
    } else {
        // Without the file only the address and the socket's owner count, so
        // no datagram waits for a name lookup.
        format_addr(addr, host);
        if (addr_is_local(addr) && udp_peer_owner(peer, local_port, local_addr, &uid) != 0)
            uid = -1;
    }
    return ctrl_perms_host(path, host, addr, uid, user, letters);
}

namespace {

// One socket table of /proc/net: adds the owners of the sockets bound to
// port on an address that match() accepts to owners.
template <class Match>
void scan_udp_table(const char *file, unsigned port, Match match, std::vector<long> *owners)
{
    FILE *f = fopen(file, "re");
    if (!f)
        return;
    char line[512];
    if (!fgets(line, sizeof line, f)) {      // the column titles
        fclose(f);
        return;
    }
    while (fgets(line, sizeof line, f)) {
        char local[33];
        unsigned lport = 0;
        unsigned long uid = 0;
        if (sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %*32[0-9A-Fa-f]:%*x %*x %*x:%*x %*x:%*x %*x %lu",
                   local, &lport, &uid) != 3)
            continue;
        if (lport != port)
            continue;
        // The address as the kernel prints it: each 32-bit word in memory order.
        uint32_t words[4] = {};
        size_t len = strlen(local), n = len / 8;
        if (len % 8 != 0 || (n != 1 && n != 4))
            continue;
        for (size_t i = 0; i < n; i++) {
            char word[9];
            memcpy(word, local + 8 * i, 8);
            word[8] = '\0';
            words[i] = (uint32_t)strtoul(word, nullptr, 16);
        }
        if (match(words, n))
            owners->push_back((long)uid);
    }
    fclose(f);
}

} // namespace

static std::atomic<bool> sock_diag_usable{true};

void set_sock_diag(bool on) { sock_diag_usable = on; }

namespace {

// The kernel's own lookup of the socket that a reply to peer from local_addr
// (network order) would reach (sock_diag): exact, where a read of
// /proc/net/udp can pass over a socket while others come and go. 0 with its
// owner; 1 when the kernel knows no such socket; -1 when it cannot be asked
// (no netlink, no UDP diagnostics).
int diag_udp_owner(const struct sockaddr_in *peer, int local_port, uint32_t local_addr, long *uid)
{
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return -1;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg = {};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_UDP;
    msg.req.idiag_states = ~0u;
    // The lookup reads the pair as a datagram to the peer from this host's
    // control port: an unconnected sender is found by its own address and
    // port, a connected one by the control port too.
    msg.req.id.idiag_src[0] = local_addr;
    msg.req.id.idiag_sport = htons((uint16_t)local_port);
    msg.req.id.idiag_dst[0] = peer->sin_addr.s_addr;
    msg.req.id.idiag_dport = peer->sin_port;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    struct timeval wait = {1, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    alignas(nlmsghdr) char buf[1024];
    int rc = -1;
    ssize_t n = sendto(nl, &msg, sizeof msg, 0, (struct sockaddr *)&kernel, sizeof kernel) ==
                        (ssize_t)sizeof msg
                    ? recv(nl, buf, sizeof buf, 0)
                    : -1;
    const nlmsghdr *h = (const nlmsghdr *)buf;
    if (n >= (ssize_t)sizeof *h && NLMSG_OK(h, (size_t)n)) {
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            *uid = (long)((const inet_diag_msg *)NLMSG_DATA(h))->idiag_uid;
            rc = 0;
        } else if (h->nlmsg_type == NLMSG_ERROR &&
                   h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                   ((const nlmsgerr *)NLMSG_DATA(h))->error == -ENOENT) {
            rc = 1;
        }
    }
    close(nl);
    return rc;
}

} // namespace

int udp_peer_owner(const struct sockaddr_in *peer, int local_port, uint32_t local_addr,
                   long *uid)
{
    if (!peer || peer->sin_port == 0)
        return -1;
    // The kernel names the socket that a reply would reach. When it answers
    // that there is none, the port may already be another socket's (one
    // connected elsewhere takes no reply): nobody is shown to have sent.
    // Only where it cannot be asked do the socket tables name the sender by
    // its port. A control socket bound to every address replies from the
    // address a request came to: the loopback address or, for a sender
    // connected to its own address, that one.
    if (sock_diag_usable) {
        uint32_t from[2] = {local_addr, 0};
        if (local_addr == htonl(INADDR_ANY)) {
            from[0] = htonl(INADDR_LOOPBACK);
            if (peer->sin_addr.s_addr != from[0])
                from[1] = peer->sin_addr.s_addr;
        }
        int rc = 1;
        for (uint32_t a : from) {
            if (a == 0)
                continue;
            rc = diag_udp_owner(peer, local_port, a, uid);
            if (rc != 1)
                break;
        }
        if (rc == 0)
            return 0;
        if (rc == 1)
            return -1;
    }
    const uint32_t addr = peer->sin_addr.s_addr;
    const unsigned port = ntohs(peer->sin_port);
    std::vector<long> owners;
    scan_udp_table("/proc/net/udp", port,
                   [&](const uint32_t *w, size_t n) { return n == 1 && (w[0] == addr || w[0] == 0); },
                   &owners);
    // An IPv6 socket receives IPv4 datagrams on the wildcard or a mapped address.
    const uint32_t mapped = htonl(0xffff);
    scan_udp_table("/proc/net/udp6", port,
                   [&](const uint32_t *w, size_t n) {
                       return n == 4 && w[0] == 0 && w[1] == 0 &&
                              ((w[2] == 0 && w[3] == 0) || (w[2] == mapped && w[3] == addr));
                   },
                   &owners);
    if (owners.empty())
        return -1;
    for (long o : owners)
        if (o != owners[0])
            return -1;
    *uid = owners[0];
    return 0;
}

// Refusal log budget: lines logged and left out in the current window.
static std::mutex refusal_log_lock;
static int refusal_burst = CTRL_REFUSAL_LOG_BURST;
static unsigned long refusal_window_ms = 60000;
static unsigned long refusal_window_start;
static bool refusal_window_open;
static int refusal_logged;
static unsigned long refusal_dropped;

void set_refusal_log_limit(int burst, long window_ms)
{
    std::lock_guard<std::mutex> g(refusal_log_lock);
    refusal_burst = burst;
    refusal_window_ms = (unsigned long)window_ms;
    refusal_window_open = false;
    refusal_dropped = 0;
}

void ctrl_refusal_log(int level, const char *fmt, ...)
{
    unsigned long now = ms_count(), dropped = 0;
    bool log;
    {
        std::lock_guard<std::mutex> g(refusal_log_lock);
        if (!refusal_window_open || now - refusal_window_start >= refusal_window_ms) {
            dropped = refusal_dropped;
            refusal_dropped = 0;
            refusal_logged = 0;
            refusal_window_start = now;
            refusal_window_open = true;
        }
        log = refusal_logged < refusal_burst;
        if (log)
            refusal_logged++;
        else
            refusal_dropped++;
    }
    if (dropped)
        ksyslog(LOG_NOTICE, "%lu control refusals not logged", dropped);
    if (log) {
        va_list ap;
        va_start(ap, fmt);
        kvsyslog(level, fmt, ap);
        va_end(ap);
    }
}
