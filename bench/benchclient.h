// Client pieces shared by the bench programs (loadgen, scale): a blocking NNTP
// connection with its own read buffer, the article body they send, latency
// percentiles and one request on the control channel. No locks: each thread
// owns its connections. Talks only the protocols; links nothing of the server.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// A blocking NNTP connection with its own read buffer. Quick-ACK is re-armed
// before each receive when asked (the kernel drops it after a while), so the
// client never delays its ACKs.
struct conn {
    int fd = -1;
    bool quickack = true;
    char buf[65536];
    size_t have = 0, pos = 0;

    conn() = default;
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    ~conn()
    {
        if (fd >= 0)
            close(fd);
    }
    // Connects without reading the welcome; errno tells why it failed.
    bool connect_to(const std::string &host, int port, bool ack = true)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        quickack = ack;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1 &&
            connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return true;
        int e = errno;
        close(fd);
        fd = -1;
        errno = e;
        return false;
    }
    // Connects and reads a welcome that is not a refusal.
    bool open(const std::string &host, int port, bool ack = true)
    {
        std::string w;
        return connect_to(host, port, ack) && line(w) && w[0] == '2';
    }
    bool send_all(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    // One line without CR LF.
    bool line(std::string &out)
    {
        out.clear();
        for (;;) {
            if (pos == have) {
                if (quickack) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                }
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return false;
                have = (size_t)n;
                pos = 0;
            }
            char *start = buf + pos;
            char *nl = (char *)memchr(start, '\n', have - pos);
            if (!nl) {
                out.append(start, have - pos);
                pos = have;
                continue;
            }
            out.append(start, (size_t)(nl - start));
            pos = (size_t)(nl - buf) + 1;
            if (!out.empty() && out.back() == '\r')
                out.pop_back();
            return true;
        }
    }
    // Lines of a multi-line response up to ".": their count, -1 on failure.
    long block()
    {
        std::string l;
        long n = 0;
        for (;;) {
            if (!line(l))
                return -1;
            if (l == ".")
                return n;
            n++;
        }
    }
    // Sends a command and returns the reply line ("" on failure).
    std::string cmd(const std::string &text)
    {
        std::string r;
        if (!send_all(text + "\r\n") || !line(r))
            return "";
        return r;
    }
};

inline std::string body_text()
{
    // About 2.3 KB with the header: 30 lines of 70 characters.
    std::string b;
    for (int i = 0; i < 30; i++) {
        char line[80];
        snprintf(line, sizeof line, "line %02d of the benchmark article body, "
                                    "filled with ordinary text to 70 c.\r\n", i);
        b += line;
    }
    return b;
}

// The value below which the share p of v lies (v is reordered); 0 when empty.
inline double percentile(std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    size_t k = (size_t)(p * (double)(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + (long)k, v.end());
    return v[k];
}

// Sends one request (fields already joined by 0x01) to the control port and
// waits up to wait_s seconds for the reply datagram, which goes to *reply
// when given. False when it could not be sent or no reply came. The socket
// stays open while it waits: the server checks that the sender's socket
// belongs to its own user when it reads the request.
inline bool control_request(const std::string &host, int port, const std::string &req,
                            int wait_s, std::string *reply = nullptr)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval tv{wait_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    char text[1024];
    ssize_t n = -1;
    if (sendto(fd, req.data(), req.size(), 0, (sockaddr *)&a, sizeof a) > 0)
        n = recv(fd, text, sizeof text, 0);
    close(fd);
    if (n > 0 && reply)
        reply->assign(text, (size_t)n);
    return n > 0;
}
