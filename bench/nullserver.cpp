// Null news server: the floor of the load generator's phases. It answers
// every command at once from memory and stores nothing: welcome, MODE READER,
// GROUP (claims the articles it took for the group), ARTICLE and XOVER from a
// canned article, IHAVE and POST read to "." and accepted, QUIT. One thread
// per connection, blocking sockets, one write per reply, as the server does.
// The only shared state is the table of accepted counts, under its own lock.
// Usage: nullserver [-h addr] [-p port] [-a claim] [-L seconds]
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

long claim = 0;   // every group claims at least articles 1 to claim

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

void count_article(const std::string &group)
{
    if (group.empty())
        return;
    std::lock_guard<std::mutex> g(counts_lock);
    accepted[group]++;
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

struct session {
    int fd = -1;
    char in[16384];
    size_t start = 0, end = 0;
    std::string out;
    std::string group;   // selected group, empty for none
    long high = 0;       // its claimed range is 1 to high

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
    bool flush()
    {
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        out.clear();
        return true;
    }
    bool reply(const char *text)
    {
        out += text;
        out += "\r\n";
        return flush();
    }
    // Reads an article to its "." line and gives the first group of its
    // Newsgroups header; false when the client has gone.
    bool article(std::string &first_group)
    {
        std::string l;
        bool in_head = true;
        first_group.clear();
        for (;;) {
            if (!line(l))
                return false;
            if (l == ".")
                return true;
            if (!in_head)
                continue;
            if (l.empty())
                in_head = false;
            else if (strncasecmp(l.c_str(), "Newsgroups:", 11) == 0) {
                size_t b = l.find_first_not_of(" \t", 11);
                if (b != std::string::npos)
                    first_group = l.substr(b, l.find_first_of(", \t", b) - b);
            }
        }
    }
};

bool serve_group(session &s, const std::string &name)
{
    if (name.empty())
        return s.reply("411 Invalid group name (bad format).");
    s.group = name;
    s.high = group_high(name);
    char r[512];
    snprintf(r, sizeof r, "211 %ld %ld %ld %s", s.high, s.high ? 1L : 0L, s.high,
             name.c_str());
    return s.reply(r);
}

bool serve_article(session &s, const char *arg)
{
    char r[128];
    if (*arg == '<') {
        s.out += "220 0 ";
        s.out += arg;
        s.out += " Article retrieved, head and body follow.\r\n";
    } else {
        if (s.group.empty())
            return s.reply("412 You are not currently in a newsgroup.");
        long n = atol(arg);
        if (n < 1 || n > s.high) {
            snprintf(r, sizeof r, "423 Missing article number %ld.", n);
            return s.reply(r);
        }
        snprintf(r, sizeof r, "220 %ld <%ld@null.example> Article retrieved; head and body follow.\r\n",
                 n, n);
        s.out += r;
    }
    s.out += article_text;
    return s.flush();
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
    s.out += "224 Overview information follows.\r\n";
    for (long n = low; n <= high; n++) {
        char l[256];
        snprintf(l, sizeof l, "%ld\tbench article %ld\tbench@peer.example\t"
                              "15 Dec 2026 09:00:00 GMT\t<%ld@null.example>\t\t2418\t30\r\n",
                 n, n, n);
        s.out += l;
    }
    s.out += ".\r\n";
    return s.flush();
}

bool serve_transfer(session &s, const char *go_ahead, const char *done)
{
    if (!s.reply(go_ahead))
        return false;
    std::string group;
    if (!s.article(group))
        return false;
    count_article(group);
    return s.reply(done);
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
            ok = serve_transfer(s, "335 Ok", "235 Thanks.");
        else if (word == "POST")
            ok = serve_transfer(s, "340 Continue posting. Period on a line by itself to end.",
                                "240 Article posted successfully.");
        else
            ok = s.reply("500 Command not implemented.");
    }
    close(fd);
}

void usage()
{
    fprintf(stderr, "usage: nullserver [-h addr] [-p port] [-a claim] [-L seconds]\n"
                    "  -p 0 (the default) takes a free port and prints it on stdout;\n"
                    "  -a claims articles 1 to claim in every group; the server ends\n"
                    "  after -L seconds (default 3600)\n");
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    int port = 0, lifetime = 3600;
    int ch;
    while ((ch = getopt(argc, argv, "h:p:a:L:")) != -1) {
        switch (ch) {
        case 'h': host = optarg; break;
        case 'p': port = atoi(optarg); break;
        case 'a': claim = atol(optarg); break;
        case 'L': lifetime = atoi(optarg); break;
        default: usage();
        }
    }
    signal(SIGPIPE, SIG_IGN);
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
