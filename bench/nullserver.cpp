// Null news server: the floors of the load generator's phases. It answers
// every command at once: welcome, MODE READER, GROUP (claims the articles it
// took for the group), ARTICLE and XOVER from replies built once at start
// (found by number and sent as they are, as the least a server must do),
// IHAVE and POST read to "." and accepted, QUIT. One thread per connection,
// blocking sockets, one write per reply, as the server does.
// Without -s it stores nothing (the null floor). With -s it is the storage
// floor: each accepted article goes to a file of its own under the spool
// directory, in wire form, named by its number in its first group's
// directory, and its history line is appended to "history" there in one
// write (no sync), before the reply; IHAVE refuses an id it took before, and
// ARTICLE by number sends the file (open, one read, close), as the least a
// spool of one file per article does.
// Shared state: the table of accepted counts and the set of taken ids, each
// under its own lock; the canned replies are read only.
// Usage: nullserver [-h addr] [-p port] [-a claim] [-n numbers] [-s spool] [-L seconds]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "support/files.h"

namespace {

long claim = 0;         // every group claims at least articles 1 to claim
long numbers = 200000;  // the canned replies cover articles 1 to numbers

// Articles accepted per group (the first group of Newsgroups).
std::mutex counts_lock;
std::map<std::string, long> accepted;

long group_high(const std::string &group)
{
    std::lock_guard<std::mutex> g(counts_lock);
    auto it = accepted.find(group);
    long n = it == accepted.end() ? 0 : it->second;
    return n > claim ? n : claim;
}

// Counts an article of group; its number there.
long count_article(const std::string &group)
{
    std::lock_guard<std::mutex> g(counts_lock);
    return ++accepted[group];
}

// The storage floor's spool directory ("" for none), its history file and
// the message-ids it has taken.
std::string spool;
int history_fd = -1;
std::mutex ids_lock;
std::unordered_set<std::string> ids;
std::atomic<long> posted{0};   // message-ids made for posts

bool id_taken(const std::string &id)
{
    std::lock_guard<std::mutex> g(ids_lock);
    return ids.count(id) != 0;
}

void take_id(const std::string &id)
{
    std::lock_guard<std::mutex> g(ids_lock);
    ids.insert(id);
}

// The article every ARTICLE gets: the size and shape of a bench article as
// the server stores it (about 2.4 KB), already in wire form.
std::string canned_article()
{
    std::string a = "Path: null.example!peer.example!bench\r\n"
                    "From: bench@peer.example\r\n"
                    "Newsgroups: bench.g0\r\n"
                    "Subject: bench article 0\r\n"
                    "Date: 15 Dec 2026 09:00:00 GMT\r\n"
                    "Lines: 30\r\n"
                    "Message-ID: <0@null.example>\r\n"
                    "\r\n";
    for (int i = 0; i < 30; i++) {
        char line[80];
        snprintf(line, sizeof line, "line %02d of the benchmark article body, "
                                    "filled with ordinary text to 70 c.\r\n", i);
        a += line;
    }
    return a + ".\r\n";
}

const std::string article_text = canned_article();

// Replies of articles 1 to numbers, made once: the status line of ARTICLE n
// and the overview line of n, each text holding one line per number after
// another, with the offset of each number's line (n - 1) and of the end.
struct canned_lines {
    std::string text;
    std::vector<size_t> at;

    void add(const char *line)
    {
        at.push_back(text.size());
        text += line;
    }
    // The lines of low to high (1 <= low <= high <= numbers) as one piece.
    iovec range(long low, long high) const
    {
        return iovec{(void *)(text.data() + at[(size_t)low - 1]),
                     at[(size_t)high] - at[(size_t)low - 1]};
    }
};

canned_lines status_lines, over_lines;

void make_canned()
{
    for (long n = 1; n <= numbers; n++) {
        char l[256];
        snprintf(l, sizeof l, "220 %ld <%ld@null.example> Article retrieved, head and body follow.\r\n",
                 n, n);
        status_lines.add(l);
        snprintf(l, sizeof l, "%ld\tbench article %ld\tbench@peer.example\t"
                              "15 Dec 2026 09:00:00 GMT\t<%ld@null.example>\t\t2418\t30\r\n",
                 n, n, n);
        over_lines.add(l);
    }
    status_lines.at.push_back(status_lines.text.size());
    over_lines.at.push_back(over_lines.text.size());
}

iovec piece(const char *text)
{
    return iovec{(void *)text, strlen(text)};
}

// Sends the pieces in one call where the socket takes them all; false when
// the client has gone.
bool send_pieces(int fd, iovec *v, int count)
{
    while (count > 0) {
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        while (count > 0 && (size_t)n >= v->iov_len) {
            n -= (ssize_t)v->iov_len;
            v++;
            count--;
        }
        if (count > 0) {
            v->iov_base = (char *)v->iov_base + n;
            v->iov_len -= (size_t)n;
        }
    }
    return true;
}

// A group name the spool may hold: dot-separated words of letters, digits
// and "+-_", so that no name leads out of the spool directory.
bool spool_group_name(const std::string &g)
{
    if (g.empty() || g.front() == '.' || g.back() == '.' || g.find("..") != std::string::npos)
        return false;
    for (char c : g)
        if (!isalnum((unsigned char)c) && !strchr(".+-_", c))
            return false;
    return true;
}

// The directory of group's articles, with a "/" at its end.
std::string group_dir(const std::string &group)
{
    std::string dir = group + "/";
    std::replace(dir.begin(), dir.end(), '.', '/');
    return spool + "/" + dir;
}

// Stores text as article number of group and appends its history line; the
// file is complete and the line written before the reply. False on failure.
bool store_article(const std::string &group, long number, const std::string &id,
                   const std::string &text)
{
    std::string path = group_dir(group) + std::to_string(number);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        make_path_dirs(path.c_str());
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size()) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok)
        return false;
    char line[1024];
    long now = (long)time(nullptr);
    int n = snprintf(line, sizeof line, "%s %ld~-~%ld %zu %s:%ld\n", id.c_str(), now, now,
                     text.size(), group.c_str(), number);
    return n > 0 && (size_t)n < sizeof line && write_all(history_fd, line, (size_t)n) == 0;
}

// What the reading of an article gives: the first group of its Newsgroups
// header, its Message-ID header and, for the storage floor, its text as it
// came (CR LF line ends, leading dots doubled), without the "." line.
struct received {
    std::string group, id, text;
};

struct session {
    int fd = -1;
    char in[16384];
    size_t start = 0, end = 0;
    std::string group;   // selected group, empty for none
    std::string dir;     // the storage floor's directory of it ("" for none)
    long high = 0;       // its claimed range is 1 to high
    received rec;        // the article being read (its room kept for the next)
    std::string file;    // the article file being sent (its room kept)

    // Reads more bytes; false at end of stream or on error.
    bool fill()
    {
        if (start > 0) {
            memmove(in, in + start, end - start);
            end -= start;
            start = 0;
        }
        if (end == sizeof in)
            end = start = 0;   // an overlong line: dropped, never served
        for (;;) {
            ssize_t n = read(fd, in + end, sizeof in - end);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            end += (size_t)n;
            return true;
        }
    }
    // One line without CR LF; false when the client has gone.
    bool line(std::string &l)
    {
        for (;;) {
            char *nl = (char *)memchr(in + start, '\n', end - start);
            if (nl) {
                size_t len = (size_t)(nl - (in + start));
                l.assign(in + start, len);
                if (!l.empty() && l.back() == '\r')
                    l.pop_back();
                start += len + 1;
                return true;
            }
            if (!fill())
                return false;
        }
    }
    bool reply(const char *text)
    {
        iovec v[] = {piece(text), piece("\r\n")};
        return send_pieces(fd, v, 2);
    }
    // Reads an article to its "." line into r (its text only for the
    // storage floor); false when the client has gone.
    bool article(received &r)
    {
        std::string l;
        bool in_head = true, keep = !spool.empty();
        r.group.clear();
        r.id.clear();
        r.text.clear();
        for (;;) {
            if (!line(l))
                return false;
            if (l == ".")
                return true;
            if (keep)
                r.text.append(l).append("\r\n");
            if (!in_head)
                continue;
            if (l.empty()) {
                in_head = false;
            } else if (strncasecmp(l.c_str(), "Newsgroups:", 11) == 0) {
                size_t b = l.find_first_not_of(" \t", 11);
                if (b != std::string::npos)
                    r.group = l.substr(b, l.find_first_of(", \t", b) - b);
            } else if (strncasecmp(l.c_str(), "Message-ID:", 11) == 0) {
                size_t b = l.find_first_not_of(" \t", 11);
                if (b != std::string::npos)
                    r.id = l.substr(b, l.find_first_of(" \t", b) - b);
            }
        }
    }
};

bool serve_group(session &s, const std::string &name)
{
    if (name.empty())
        return s.reply("411 Invalid group name (bad format).");
    s.group = name;
    s.dir = !spool.empty() && spool_group_name(name) ? group_dir(name) : "";
    s.high = std::min(group_high(name), numbers);
    char r[512];
    snprintf(r, sizeof r, "211 %ld %ld %ld %s", s.high, s.high ? 1L : 0L, s.high,
             name.c_str());
    return s.reply(r);
}

// Sends article n of the storage floor's selected group from its file;
// false when the client has gone.
bool send_file(session &s, long n)
{
    std::string path = s.dir + std::to_string(n);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t len = 0;
    bool ok = fd >= 0;
    // A short read is the end of the file: one read for a usual article.
    while (ok) {
        if (s.file.size() < len + 65536)
            s.file.resize(len + 65536);
        ssize_t got = read(fd, s.file.data() + len, s.file.size() - len);
        if (got < 0 && errno == EINTR)
            continue;
        ok = got >= 0;
        len += got > 0 ? (size_t)got : 0;
        if (got <= 0 || len < s.file.size())
            break;
    }
    if (fd >= 0)
        close(fd);
    if (!ok) {
        char r[128];
        snprintf(r, sizeof r, "423 Missing article number %ld.", n);
        return s.reply(r);
    }
    iovec v[] = {status_lines.range(n, n), iovec{s.file.data(), len}, piece(".\r\n")};
    return send_pieces(s.fd, v, 3);
}

bool serve_article(session &s, const char *arg)
{
    iovec article = {(void *)article_text.data(), article_text.size()};
    if (*arg == '<') {
        iovec v[] = {piece("220 0 "), piece(arg),
                     piece(" Article retrieved, head and body follow.\r\n"), article};
        return send_pieces(s.fd, v, 4);
    }
    if (s.group.empty())
        return s.reply("412 You are not currently in a newsgroup.");
    long n = atol(arg);
    if (n < 1 || n > s.high) {
        char r[128];
        snprintf(r, sizeof r, "423 Missing article number %ld.", n);
        return s.reply(r);
    }
    if (!s.dir.empty())
        return send_file(s, n);
    iovec v[] = {status_lines.range(n, n), article};
    return send_pieces(s.fd, v, 2);
}

bool serve_xover(session &s, const char *arg)
{
    if (s.group.empty())
        return s.reply("412 You are not currently in a newsgroup.");
    long low = 1, high = s.high;
    char *end;
    if (*arg) {
        low = strtol(arg, &end, 10);
        high = *end == '-' ? (end[1] ? strtol(end + 1, nullptr, 10) : s.high) : low;
    }
    if (high > s.high)
        high = s.high;
    if (low < 1)
        low = 1;
    if (low > high)
        return s.reply("420 No article(s) selected.");
    iovec v[] = {piece("224 Overview information follows.\r\n"), over_lines.range(low, high),
                 piece(".\r\n")};
    return send_pieces(s.fd, v, 3);
}

// Takes article r under message-id id: counted in its group and, for the
// storage floor, filed there. False when the storage floor cannot file it.
bool take_article(const received &r, const std::string &id)
{
    if (spool.empty()) {
        if (!r.group.empty())
            count_article(r.group);
        return true;
    }
    if (!spool_group_name(r.group) || !store_article(r.group, count_article(r.group), id, r.text))
        return false;
    take_id(id);
    return true;
}

bool serve_ihave(session &s, const char *arg)
{
    std::string id(arg, strcspn(arg, " \t"));
    if (!spool.empty() && id_taken(id))
        return s.reply("435 Duplicate");
    if (!s.reply("335 Ok"))
        return false;
    received &r = s.rec;
    if (!s.article(r))
        return false;
    return s.reply(take_article(r, id) ? "235 Thanks." : "436 Transfer failed.");
}

bool serve_post(session &s)
{
    if (!s.reply("340 Continue posting. Period on a line by itself to end."))
        return false;
    received &r = s.rec;
    if (!s.article(r))
        return false;
    std::string id = r.id;
    if (id.empty() && !spool.empty()) {
        // A post without one gets its message-id, as it is stored.
        id = "<" + std::to_string(++posted) + "." + std::to_string(getpid()) + "@null.example>";
        r.text.insert(0, "Message-ID: " + id + "\r\n");
    }
    return s.reply(take_article(r, id) ? "240 Article posted successfully." : "441 Posting failed.");
}

void serve(int fd)
{
    session s;
    s.fd = fd;
    std::string l;
    bool ok = s.reply("200 Null news server ready (posting ok).");
    while (ok && s.line(l)) {
        size_t sp = l.find(' ');
        std::string word = l.substr(0, sp);
        const char *arg = sp == std::string::npos ? "" : l.c_str() + sp + 1;
        while (*arg == ' ')
            arg++;
        for (char &ch : word)
            ch = (char)toupper((unsigned char)ch);
        if (word.empty())
            continue;
        if (word == "QUIT") {
            s.reply("205 Closing connection. Goodbye.");
            break;
        }
        if (word == "MODE")
            ok = s.reply("200 Hello, you can post.");
        else if (word == "GROUP")
            ok = serve_group(s, arg);
        else if (word == "ARTICLE")
            ok = serve_article(s, arg);
        else if (word == "XOVER")
            ok = serve_xover(s, arg);
        else if (word == "IHAVE")
            ok = serve_ihave(s, arg);
        else if (word == "POST")
            ok = serve_post(s);
        else
            ok = s.reply("500 Command not implemented.");
    }
    close(fd);
}

void usage()
{
    fprintf(stderr, "usage: nullserver [-h addr] [-p port] [-a claim] [-n numbers] [-s spool] "
                    "[-L seconds]\n"
                    "  -p 0 (the default) takes a free port and prints it on stdout;\n"
                    "  -a claims articles 1 to claim in every group; -n: the replies to\n"
                    "  ARTICLE and XOVER cover articles 1 to numbers (default 200000), and\n"
                    "  GROUP claims no more; -s files each accepted article and its history\n"
                    "  line under the spool directory (made when missing) and sends ARTICLE\n"
                    "  by number from those files; the server ends after -L seconds\n"
                    "  (default 3600)\n");
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    int port = 0, lifetime = 3600;
    int ch;
    while ((ch = getopt(argc, argv, "h:p:a:n:s:L:")) != -1) {
        switch (ch) {
        case 'h': host = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'a': claim = atol(optarg); break;
        case 'n': numbers = std::max(1L, atol(optarg)); break;
        case 's': spool = optarg; break;
        case 'L': lifetime = atoi(optarg); break;
        default: usage();
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (!spool.empty()) {
        std::string history = spool + "/history";
        make_path_dirs(history.c_str());
        history_fd = open(history.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (history_fd < 0) {
            fprintf(stderr, "nullserver: %s: %s\n", history.c_str(), strerror(errno));
            return 1;
        }
    }
    make_canned();
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (ls < 0 || inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, SOMAXCONN) != 0) {
        fprintf(stderr, "nullserver: %s port %d: %s\n", host.c_str(), port, strerror(errno));
        return 1;
    }
    socklen_t alen = sizeof a;
    getsockname(ls, (sockaddr *)&a, &alen);
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    // Never outlives its bench: the process ends after its lifetime.
    std::thread([lifetime] {
        sleep((unsigned)lifetime);
        _exit(0);
    }).detach();
    for (;;) {
        int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("nullserver: accept");
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, fd).detach();
    }
}
