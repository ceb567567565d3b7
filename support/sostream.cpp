// Stream sockets over BSD sockets (IPv4 TCP): listening socket, accept with
// forward-confirmed peer names, the bounded lookups on resolver threads (queue
// under the resolver's lock), the buffered line reader and per-socket output buffers
// whose sends time out. The descriptor table (fd -> output buffer, line buffer)
// is read without a lock and grown under table_grow; each output buffer has
// its own lock.
#include "support/sostream.h"

#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

static std::atomic<int> so_debug{0};

void SoStreamDebug(int on) { so_debug = on ? 1 : 0; }

int SoInitialize()
{
    ignore_sigpipe();
    return 0;
}

// --- Descriptor table ------------------------------------------------------

namespace {
constexpr size_t OUTBUF_SIZE = 16384;
constexpr int INBUF_SIZE = 16384;

struct OutBuf {
    std::mutex lock;
    size_t len = 0;
    bool failed = false;     // a send failed: later output fails at once
    // len > 0 or failed, kept so under the lock: a flush with nothing to
    // send or report returns without taking the lock.
    std::atomic<bool> pending{false};
    char data[OUTBUF_SIZE];
};

// Keeps ob->pending true to what len and failed now say; ob->lock held.
static void note_pending(OutBuf *ob)
{
    ob->pending.store(ob->len > 0 || ob->failed, std::memory_order_release);
}

struct FdSlot {
    std::atomic<OutBuf *> out{nullptr};
    std::atomic<SoBuf *> in{nullptr};
};

constexpr size_t CHUNK = 1024;
constexpr size_t CHUNKS = 1024;   // descriptors 0 .. 1M-1
}

struct SoBuf {
    int sock;
    OutBuf *out = nullptr;   // the socket's output buffer (never freed), flushed before each read
    int start = 0, end = 0;  // unread bytes are data[start, end)
    bool piece_open = false; // the last piece returned ended without its line end
    bool continued = false;  // the last piece returned continues a longer line
    bool timed_out = false;
    bool line_begun = false; // the line being read has its first byte: since line_began
    unsigned long line_began = 0;
    unsigned long filled_at = 0; // when the last read brought bytes (ms_count)
    long rcv_timeout = -1;   // receive time-out set on the socket (ms); -1 unknown, -2 not a socket
    int nul = -1;            // the first NUL byte among the unread ones (its index); -1 none
    char data[INBUF_SIZE];
};

static std::atomic<FdSlot *> fd_chunks[CHUNKS];
static std::mutex table_grow;

static FdSlot *fd_slot(int fd)
{
    if (fd < 0 || (size_t)fd >= CHUNK * CHUNKS)
        return nullptr;
    size_t c = (size_t)fd / CHUNK;
    FdSlot *chunk = fd_chunks[c].load(std::memory_order_acquire);
    if (!chunk) {
        std::lock_guard<std::mutex> g(table_grow);
        chunk = fd_chunks[c].load(std::memory_order_acquire);
        if (!chunk) {
            chunk = new FdSlot[CHUNK];
            fd_chunks[c].store(chunk, std::memory_order_release);
        }
    }
    return &chunk[(size_t)fd % CHUNK];
}

// The output buffer of a socket, made on first use.
static OutBuf *out_buf(int sock)
{
    FdSlot *slot = fd_slot(sock);
    if (!slot)
        return nullptr;
    OutBuf *ob = slot->out.load(std::memory_order_acquire);
    if (!ob) {
        OutBuf *fresh = new OutBuf;
        if (slot->out.compare_exchange_strong(ob, fresh, std::memory_order_acq_rel))
            ob = fresh;
        else
            delete fresh;
    }
    return ob;
}

// Forgets what a descriptor's previous user left: a new socket starts clean.
// Output buffers are kept for the descriptor's next user, never freed, so a
// thread still writing to a socket another thread closed touches no freed memory.
static void reset_slot(int sock)
{
    FdSlot *slot = fd_slot(sock);
    if (!slot)
        return;
    if (OutBuf *ob = slot->out.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(ob->lock);
        ob->len = 0;
        ob->failed = false;
        note_pending(ob);
    }
    slot->in.store(nullptr, std::memory_order_release);
}

// --- Output ----------------------------------------------------------------

// True for a line that carries a password: "AUTHINFO PASS ..." in any case
// and with any blanks around and between the words.
static bool is_password_line(const char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    if (strncasecmp(line, "AUTHINFO", 8) != 0 || (line[8] != ' ' && line[8] != '\t'))
        return false;
    line += 8;
    while (*line == ' ' || *line == '\t')
        line++;
    return strncasecmp(line, "PASS", 4) == 0;
}

// Logs a send of len bytes that begin with data (shown bytes of them).
static void trace_out(int sock, const char *data, size_t shown, size_t len)
{
    int show = shown > 200 ? 200 : (int)shown;
    while (show > 0 && (data[show - 1] == '\n' || data[show - 1] == '\r'))
        show--;
    if (is_password_line(std::string(data, shown < 64 ? shown : 64).c_str()))
        show = 13;   // a password never reaches the log
    ksyslog(LOG_DEBUG, "send %d (%lu bytes): %.*s", sock, (unsigned long)len, show, data);
}

// Waits up to wait_ms milliseconds (none when < 0) until sock is ready for
// events; 1 ready, 0 time-out, -1 error.
static int wait_ready_ms(int sock, short events, long wait_ms)
{
    unsigned long until = ms_count() + (unsigned long)(wait_ms > 0 ? wait_ms : 0);
    for (;;) {
        struct pollfd p = {sock, events, 0};
        int n = poll(&p, 1, (int)wait_ms);
        if (n > 0)
            return 1;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        if (wait_ms > 0) {
            unsigned long now = ms_count();
            if (now >= until)
                return 0;
            wait_ms = (long)(until - now);
        }
    }
}

// The same for timeout_s seconds (none when <= 0).
static int wait_ready(int sock, short events, int timeout_s)
{
    return wait_ready_ms(sock, events, timeout_s > 0 ? (long)timeout_s * 1000 : -1);
}

static thread_local const SoSendWait *send_wait = nullptr;
static thread_local const SoSendWait *recv_wait = nullptr;

void SoStreamSetSendWait(const SoSendWait *hooks) { send_wait = hooks; }
void SoStreamSetRecvWait(const SoSendWait *hooks) { recv_wait = hooks; }

// Sends all of the pieces (at most two) in order, as one text, in one
// system call where the peer takes it all (one piece by send, two gathered);
// 0 or -1. A peer that takes nothing for the thread's send time-out fails the
// send; the thread's hooks run around the wait, so a send never waits
// unannounced. Works on pipes too (tests), through writev.
static int send_pieces(int sock, struct iovec *iov, int count)
{
    size_t len = 0;
    for (int i = 0; i < count; i++)
        len += iov[i].iov_len;
    if (so_debug && len > 0) {
        // Traced as one send of the text.
        std::string head;
        for (int i = 0; i < count && head.size() < 200; i++)
            head.append((const char *)iov[i].iov_base,
                        std::min(iov[i].iov_len, (size_t)200 - head.size()));
        trace_out(sock, head.data(), head.size(), len);
    }
    const SoSendWait *hooks = send_wait;
    bool plain = false, waited = false;
    int rc = 0;
    while (len > 0) {
        while (iov->iov_len == 0) {
            iov++;
            count--;
        }
        ssize_t n;
        if (plain) {
            n = writev(sock, iov, count);
        } else if (count == 1) {
            n = send(sock, iov->iov_base, iov->iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
            struct msghdr msg = {};
            msg.msg_iov = iov;
            msg.msg_iovlen = (size_t)count;
            n = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOTSOCK && !plain) {
                plain = true;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waited && hooks && hooks->blocked)
                    hooks->blocked();
                waited = true;
                int timeout = hooks && hooks->timeout_s ? hooks->timeout_s() : 0;
                int w = wait_ready(sock, POLLOUT, timeout);
                if (w > 0)
                    continue;
                if (w == 0)
                    ksyslog(LOG_INFO, "send %d: no progress for %d s, given up", sock, timeout);
            }
            rc = -1;
            break;
        }
        len -= (size_t)n;
        for (size_t done = (size_t)n; done > 0;) {
            size_t step = std::min(done, iov->iov_len);
            iov->iov_base = (char *)iov->iov_base + step;
            iov->iov_len -= step;
            done -= step;
            if (iov->iov_len == 0 && done > 0) {
                iov++;
                count--;
            }
        }
    }
    if (waited && hooks && hooks->resumed)
        hooks->resumed();
    return rc;
}

// Sends all of data; 0 or -1, as send_pieces.
static int send_all(int sock, const char *data, size_t len)
{
    struct iovec one = {(void *)data, len};
    return send_pieces(sock, &one, 1);
}

// Sends what waits in ob; ob->lock held.
static int flush_locked(int sock, OutBuf *ob)
{
    if (ob->failed)
        return -1;
    size_t len = ob->len;
    ob->len = 0;
    int rc = 0;
    if (len > 0 && send_all(sock, ob->data, len) != 0) {
        ob->failed = true;
        rc = -1;
    }
    note_pending(ob);
    return rc;
}

// Puts data after what waits in ob, sending the buffer when it fills; now
// sends what waits and data at once, in one gathered send without a copy of
// data. ob->lock held; as SoStreamWrite.
static int write_locked(int sock, OutBuf *ob, const char *data, size_t len, bool now)
{
    if (ob->failed)
        return -1;
    if (now) {
        struct iovec iov[2] = {{ob->data, ob->len}, {(void *)data, len}};
        ob->len = 0;
        if (send_pieces(sock, iov, 2) != 0) {
            ob->failed = true;
            return -1;
        }
        return 0;
    }
    if (ob->len + len <= OUTBUF_SIZE) {
        memcpy(ob->data + ob->len, data, len);
        ob->len += len;
        if (ob->len == OUTBUF_SIZE)
            return flush_locked(sock, ob);
        return 0;
    }
    // Fill the buffer, send it, and send a large rest directly.
    size_t part = OUTBUF_SIZE - ob->len;
    memcpy(ob->data + ob->len, data, part);
    ob->len = OUTBUF_SIZE;
    if (flush_locked(sock, ob) != 0)
        return -1;
    data += part;
    len -= part;
    if (len >= OUTBUF_SIZE) {
        if (send_all(sock, data, len) != 0) {
            ob->failed = true;
            return -1;
        }
        return 0;
    }
    memcpy(ob->data, data, len);
    ob->len = len;
    return 0;
}

// Buffers data on sock's output buffer, or sends it now (write_locked).
static int write_out(int sock, const char *data, size_t len, bool now)
{
    OutBuf *ob = out_buf(sock);
    if (!ob)
        return sock < 0 ? -1 : send_all(sock, data, len);
    std::lock_guard<std::mutex> g(ob->lock);
    int rc = write_locked(sock, ob, data, len, now);
    note_pending(ob);
    return rc;
}

int SoStreamWrite(int sock, const char *data, size_t len) { return write_out(sock, data, len, false); }

int SoStreamPuts(int sock, const char *text) { return SoStreamWrite(sock, text, strlen(text)); }

int SoStreamSendNow(int sock, const char *data, size_t len)
{
    return write_out(sock, data, len, true);
}

// Sends what waits in ob: as SoStreamFlush.
static int flush_buf(int sock, OutBuf *ob)
{
    if (!ob->pending.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> g(ob->lock);
    return flush_locked(sock, ob);
}

int SoStreamFlush(int sock)
{
    FdSlot *slot = fd_slot(sock);
    if (!slot)
        return -1;
    OutBuf *ob = slot->out.load(std::memory_order_acquire);
    return ob ? flush_buf(sock, ob) : 0;
}

int SoStreamPrintf(int sock, const char *fmt, ...)
{
    char buf[REPLY_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    if (n >= (int)sizeof buf) {
        // Too long: cut, but end as the full text ends, so that the next line
        // never runs on from this one.
        std::string full((size_t)n + 1, '\0');
        va_start(ap, fmt);
        vsnprintf(full.data(), full.size(), fmt, ap);
        va_end(ap);
        if (n >= 1 && full[(size_t)n - 1] == '\n') {
            size_t keep = sizeof buf - 3;
            while (keep > 0 && (buf[keep - 1] == '\r' || buf[keep - 1] == '\n'))
                keep--;
            memcpy(buf + keep, "\r\n", 3);
        }
    }
    return SoStreamPuts(sock, buf);
}

size_t SoJoinParts(char *buf, std::initializer_list<std::string_view> parts)
{
    constexpr size_t size = REPLY_BUFSIZE;
    size_t n = 0, total = 0;
    for (std::string_view part : parts)
        total += part.size();
    if (total < size) {
        // The usual reply: it fits whole, no part is cut.
        for (std::string_view part : parts) {
            memcpy(buf + n, part.data(), part.size());
            n += part.size();
        }
        return n;
    }
    // Too long: cut to fit.
    char last = '\0';
    for (std::string_view part : parts) {
        size_t take = std::min(part.size(), size - 1 - n);
        memcpy(buf + n, part.data(), take);
        n += take;
        if (!part.empty())
            last = part.back();
    }
    if (last == '\n') {
        // Cut as SoStreamPrintf cuts: the line still ends as the full text ends.
        n = size - 3;
        while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n'))
            n--;
        memcpy(buf + n, "\r\n", 2);
        n += 2;
    }
    return n;
}

int SoStreamPutParts(int sock, std::initializer_list<std::string_view> parts)
{
    char buf[REPLY_BUFSIZE];
    return SoStreamWrite(sock, buf, SoJoinParts(buf, parts));
}

int SoStreamReply(int sock, int code, const char *text)
{
    return SoStreamPutParts(sock, {SoDecimal(code), " ", text, "\r\n"});
}

// --- Input -----------------------------------------------------------------

SoBuf *SoStreamBufCreate(int sock)
{
    SoBuf *b = new SoBuf;
    b->sock = sock;
    if (FdSlot *slot = fd_slot(sock))
        slot->in.store(b, std::memory_order_release);
    b->out = out_buf(sock);
    return b;
}

void SoStreamBufDestroy(SoBuf *buf)
{
    if (!buf)
        return;
    if (FdSlot *slot = fd_slot(buf->sock)) {
        SoBuf *mine = buf;
        slot->in.compare_exchange_strong(mine, nullptr, std::memory_order_acq_rel);
    }
    delete buf;
}

int SoStreamBufContinued(const SoBuf *buf) { return buf && buf->continued ? 1 : 0; }

int SoStreamBufTimedOut(const SoBuf *buf) { return buf && buf->timed_out ? 1 : 0; }

// Moves the bytes not yet taken to the front of buf, making room behind them.
static void compact(SoBuf *buf)
{
    if (buf->start > 0) {
        memmove(buf->data, buf->data + buf->start, (size_t)(buf->end - buf->start));
        buf->end -= buf->start;
        if (buf->nul >= 0)
            buf->nul -= buf->start;
        buf->start = 0;
    }
}

// The index of the first NUL byte in data[from, end), or -1.
static int find_nul(const SoBuf *buf, int from)
{
    const char *z = (const char *)memchr(buf->data + from, '\0', (size_t)(buf->end - from));
    return z ? (int)(z - buf->data) : -1;
}

// n bytes came in at end: one search of them keeps nul, not one per line.
static void filled(SoBuf *buf, int n)
{
    int from = buf->end;
    buf->end += n;
    buf->filled_at = ms_count();
    if (buf->nul < 0)
        buf->nul = find_nul(buf, from);
}

// n unread bytes are taken.
static void consume(SoBuf *buf, int n)
{
    buf->start += n;
    if (buf->nul >= 0 && buf->nul < buf->start)
        buf->nul = find_nul(buf, buf->start);
}

// Reads more bytes into buf, waiting at most wait_ms (< 0: no limit): >0
// bytes read, 0 end of stream, -1 error or time-out. A steady wait (the
// same length each time: the wait for a line to begin) is the socket's own
// receive time-out, so such a read costs one system call; any other wait
// polls first. A descriptor that is no socket always waits in poll.
static int read_more(SoBuf *buf, long wait_ms, bool steady)
{
    compact(buf);
    if (steady && buf->rcv_timeout != -2) {
        long want = wait_ms > 0 ? wait_ms : 0;     // 0: no limit
        if (buf->rcv_timeout != want) {
            struct timeval tv = {want / 1000, (want % 1000) * 1000};
            buf->rcv_timeout =
                setsockopt(buf->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? want : -2;
        }
    }
    if (!steady || buf->rcv_timeout == -2) {
        int w = wait_ready_ms(buf->sock, POLLIN, wait_ms);
        if (w <= 0) {
            buf->timed_out = w == 0;
            return -1;
        }
    }
    for (;;) {
        ssize_t n = read(buf->sock, buf->data + buf->end, (size_t)(INBUF_SIZE - buf->end));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            buf->timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
        if (n > 0)
            filled(buf, (int)n);
        return n < 0 ? -1 : (int)n;
    }
}

// Takes what the socket holds now, without waiting: as read_more, or -2
// when nothing is there yet (or the descriptor is no socket).
static int read_now(SoBuf *buf)
{
    compact(buf);
    for (;;) {
        ssize_t n = recv(buf->sock, buf->data + buf->end, (size_t)(INBUF_SIZE - buf->end),
                         MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            filled(buf, (int)n);
        if (n >= 0)
            return (int)n;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK)
            return -2;
        return -1;
    }
}

// read_more, announced to the thread's input-wait hooks when the read must
// wait: bytes already there are taken without a wait, and so without hooks.
// A wait that is not steady looks for bytes already there first, so a line
// that runs on past the buffer costs no poll while its bytes keep coming.
static int fill(SoBuf *buf, long wait_ms, bool steady)
{
    const SoSendWait *hooks = recv_wait;
    if (!hooks && steady)
        return read_more(buf, wait_ms, true);
    int n = read_now(buf);
    if (n != -2)
        return n;
    if (hooks && hooks->blocked)
        hooks->blocked();
    n = read_more(buf, wait_ms, steady);
    if (hooks && hooks->resumed)
        hooks->resumed();
    return n;
}

// How long the next read of a line may wait (ms; -1 no limit, 0 the time is
// up): timeout_s for the line's first byte, then what is left of timeout_s
// since that byte, and never past deadline_ms (0: none). *steady when the
// wait is the plain timeout_s.
static long line_wait(const SoBuf *buf, int timeout_s, unsigned long deadline_ms, bool *steady)
{
    // The clock is read only when a time already runs: the wait for a line
    // to begin, with no deadline, is the plain timeout_s.
    unsigned long now = buf->line_begun || deadline_ms != 0 ? ms_count() : 0;
    long wait = -1;
    if (timeout_s > 0) {
        long whole = (long)timeout_s * 1000;
        long used = buf->line_begun ? (long)(now - buf->line_began) : 0;
        wait = used >= whole ? 0 : whole - used;
    }
    *steady = !buf->line_begun && deadline_ms == 0;
    if (deadline_ms != 0) {
        long left = deadline_ms > now ? (long)(deadline_ms - now) : 0;
        if (wait < 0 || left < wait)
            wait = left;
    }
    return wait;
}

// Logs a line read (len bytes at text), kept out of the line reader's way.
static __attribute__((noinline)) void trace_in(int sock, const char *text, int len)
{
    std::string line(text, (size_t)len);
    // A password never reaches the log, even in a trace.
    if (is_password_line(line.c_str()))
        ksyslog(LOG_DEBUG, "recv %d: AUTHINFO PASS ********", sock);
    else
        ksyslog(LOG_DEBUG, "recv %d: %.200s", sock, line.c_str());
}

// Hands back n bytes from the buffer as a line of content length len
// (len <= n: the line end is dropped) at *text, where they stay until the
// next read of buf, with whether they hold a NUL; open when the line goes on.
static inline int take(SoBuf *buf, const char **text, bool *has_nul, int len, int n, bool open)
{
    *text = buf->data + buf->start;
    *has_nul = buf->nul >= 0 && buf->nul < buf->start + len;
    consume(buf, n);
    buf->continued = buf->piece_open;
    buf->piece_open = open;
    buf->line_begun = open;     // the pieces of a line share its time
    if (so_debug)
        trace_in(buf->sock, *text, len);
    return len + 1;
}

// The line reader of SoStreamBufRecvBy in general: flushes the output, reads
// until the line or a piece of it is there and keeps the line's time.
static __attribute__((noinline)) int recv_line_wait(const char **text, bool *has_nul, int size,
                                                    SoBuf *buf, int timeout_s,
                                                    unsigned long deadline_ms)
{
    // A peer that no longer takes our output has gone for this connection.
    if (buf->out ? flush_buf(buf->sock, buf->out) < 0 : SoStreamFlush(buf->sock) < 0)
        return -1;
    buf->timed_out = false;
    // A piece is cut only with more bytes behind it, so a CR at the cut is data.
    int piece = size - 1 < INBUF_SIZE - 1 ? size - 1 : INBUF_SIZE - 1;
    int len, used;      // the line's content and the bytes it takes
    bool open = false;  // a piece of a line that goes on
    for (;;) {
        int avail = buf->end - buf->start;
        if (avail > 0 && !buf->line_begun) {
            // Its first byte came with the last read (no read has waited
            // since), so the line's time runs from that read's.
            buf->line_begun = true;
            buf->line_began = buf->filled_at;
        }
        const char *p = buf->data + buf->start;
        const char *nl = (const char *)memchr(p, '\n', (size_t)avail);
        if (nl) {
            used = (int)(nl - p) + 1;
            len = used > 1 && nl[-1] == '\r' ? used - 2 : used - 1;
            if (len > piece) {
                len = used = piece;
                open = true;
            }
            break;
        }
        if (avail > piece) {
            len = used = piece;
            open = true;
            break;
        }
        bool steady;
        long wait = line_wait(buf, timeout_s, deadline_ms, &steady);
        int n = fill(buf, wait, steady);
        if (n > 0)
            continue;
        // End of stream or failure: a last line without its line end still counts.
        if (n == 0 && avail > 0) {
            used = avail;
            len = p[avail - 1] == '\r' ? avail - 1 : avail;
            break;
        }
        return n;
    }
    return take(buf, text, has_nul, len, used, open);
}

// The lines that lie whole in the buffer, taken at once, at most max of them,
// as take would take them one by one, while no output waits to be sent (nor
// has failed): there is nothing to flush or read, and a line's time, which
// would run from its first byte, ends with it. The run ends after an empty
// line or one that begins with stop. A whole line always fits in a piece of
// INBUF_SIZE - 1 bytes; one that does not fit in size - 1 is left to
// recv_line_wait to cut. The count taken (0: recv_line_wait is to read).
static inline int take_whole(SoLineView *lines, int max, int size, SoBuf *buf, char stop)
{
    const OutBuf *ob = buf->out;
    if (!ob)
        return 0;
    // The buffer's state in locals while the run lasts.
    const char *data = buf->data;
    int start = buf->start, end = buf->end, nul = buf->nul;
    bool continued = buf->piece_open;
    int count = 0;
    while (count < max && start < end && !ob->pending.load(std::memory_order_acquire)) {
        const char *p = data + start;
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - start));
        if (!nl)
            break;
        int used = (int)(nl - p) + 1;
        int len = used > 1 && nl[-1] == '\r' ? used - 2 : used - 1;
        if (len >= size)
            break;
        SoLineView *line = &lines[count++];
        line->text = p;
        line->len = len;
        line->continued = continued;
        line->has_nul = nul >= 0 && nul < start + len;
        continued = false;
        start += used;
        if (nul >= 0 && nul < start)
            nul = find_nul(buf, start);
        if (so_debug)
            trace_in(buf->sock, p, len);
        if (len == 0 || *p == stop)
            break;
    }
    if (count > 0) {
        buf->start = start;
        buf->nul = nul;
        buf->continued = lines[count - 1].continued;
        buf->piece_open = false;
        buf->line_begun = false;
        buf->timed_out = false;
    }
    return count;
}

// The line reader of SoStreamBufRecvBy, handing back where the line lies in
// buf instead of a copy.
static inline int recv_line(const char **text, bool *has_nul, int size, SoBuf *buf,
                            int timeout_s, unsigned long deadline_ms)
{
    SoLineView line;
    if (take_whole(&line, 1, size, buf, '\n') == 0)
        return recv_line_wait(text, has_nul, size, buf, timeout_s, deadline_ms);
    *text = line.text;
    *has_nul = line.has_nul;
    return line.len + 1;
}

int SoStreamBufRecv(char *line, int size, SoBuf *buf, int timeout_s)
{
    return SoStreamBufRecvBy(line, size, buf, timeout_s, 0);
}

int SoStreamBufRecvBy(char *line, int size, SoBuf *buf, int timeout_s, unsigned long deadline_ms)
{
    if (!buf || !line || size < 2)
        return -1;
    const char *text;
    bool has_nul;
    int n = recv_line(&text, &has_nul, size, buf, timeout_s, deadline_ms);
    if (n > 0) {
        memcpy(line, text, (size_t)n - 1);
        line[n - 1] = '\0';
    }
    return n;
}

int SoStreamBufRecvView(SoLineView *line, int size, SoBuf *buf, int timeout_s)
{
    if (!buf || !line || size < 2)
        return -1;
    int n = recv_line(&line->text, &line->has_nul, size, buf, timeout_s, 0);
    line->continued = n > 0 && buf->continued;
    line->len = n > 0 ? n - 1 : 0;
    return n;
}

int SoStreamBufRecvLines(SoLineView *lines, int max, int size, SoBuf *buf, int timeout_s,
                         char stop)
{
    if (!buf || !lines || max < 1 || size < 2)
        return -1;
    int count = take_whole(lines, max, size, buf, stop);
    if (count > 0)
        return count;
    // None lies whole there: one line or piece, read as SoStreamBufRecvView reads it.
    int n = recv_line_wait(&lines->text, &lines->has_nul, size, buf, timeout_s, 0);
    if (n <= 0)
        return n;
    lines->continued = buf->continued;
    lines->len = n - 1;
    return 1;
}

int SoStreamBinRecv(char *data, int count, int sock, int timeout_s)
{
    if (count <= 0)
        return 0;
    if (SoStreamFlush(sock) < 0)
        return -1;
    int got = 0;
    FdSlot *slot = fd_slot(sock);
    SoBuf *buf = slot ? slot->in.load(std::memory_order_acquire) : nullptr;
    if (buf && buf->end > buf->start) {
        int n = buf->end - buf->start;
        if (n > count)
            n = count;
        memcpy(data, buf->data + buf->start, (size_t)n);
        consume(buf, n);
        got = n;
    }
    const SoSendWait *hooks = recv_wait;
    bool waited = false;
    while (got < count) {
        if (hooks && !waited) {
            struct pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) {
                waited = true;
                if (hooks->blocked)
                    hooks->blocked();
            }
        }
        int w = wait_ready(sock, POLLIN, timeout_s);
        if (w <= 0)
            break;
        ssize_t n = read(sock, data + got, (size_t)(count - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && got == 0)
                return -1;
            break;
        }
        got += (int)n;
    }
    if (waited && hooks->resumed)
        hooks->resumed();
    if (so_debug)
        ksyslog(LOG_DEBUG, "recv %d: %d of %d bytes", sock, got, count);
    return got;
}

// --- Connections -----------------------------------------------------------

// The port of a service name or port text, else the fallback.
static int service_port(const char *service, int fallback)
{
    if (service && *service) {
        char *end;
        long v = strtol(service, &end, 10);
        if (*end == '\0' && end != service)
            return v >= 0 && v <= 65535 ? (int)v : -1;   // 0: any free port
        struct servent se, *res = nullptr;
        char tmp[1024];
        if (getservbyname_r(service, "tcp", &se, tmp, sizeof tmp, &res) == 0 && res)
            return ntohs((uint16_t)res->s_port);
    }
    return fallback;
}

int SoStreamSetServer(const char *service_or_port, int fallback_port)
{
    int port = service_port(service_or_port, fallback_port);
    if (port < 0 || port > 65535) {
        ksyslog(LOG_ERR, "Bad news port %s", service_or_port ? service_or_port : "");
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ksyslog(LOG_ERR, "socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        ksyslog(LOG_ERR, "NNTP port %d cannot be bound: %s", port, strerror(errno));
        close(s);
        return -1;
    }
    if (listen(s, SOMAXCONN) != 0) {
        ksyslog(LOG_ERR, "listen port %d: %s", port, strerror(errno));
        close(s);
        return -1;
    }
    reset_slot(s);
    return s;
}

void format_addr(uint32_t addr_net, char out[16])
{
    const unsigned char *b = (const unsigned char *)&addr_net;
    snprintf(out, 16, "%lu.%lu.%lu.%lu", (unsigned long)b[0], (unsigned long)b[1],
             (unsigned long)b[2], (unsigned long)b[3]);
}

int addr_is_local(uint32_t addr_net) { return (ntohl(addr_net) >> 24) == 127 ? 1 : 0; }

static bool plain_host_name(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-'))
            return false;
    }
    return true;
}

// True when name resolves (IPv4) to addr_net among its addresses.
static bool resolves_to(const char *name, uint32_t addr_net)
{
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return false;
    bool found = false;
    for (struct addrinfo *a = res; a && !found; a = a->ai_next)
        found = ((struct sockaddr_in *)a->ai_addr)->sin_addr.s_addr == addr_net;
    freeaddrinfo(res);
    return found;
}

void lookup_host_name(uint32_t addr_net, char *name, int size)
{
    if (!name || size <= 0)
        return;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_net;
    char host[NI_MAXHOST];
    if (getnameinfo((struct sockaddr *)&sa, sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0) {
        size_t len = strlen(host);
        if (len > 0 && host[len - 1] == '.')
            host[len - 1] = '\0';
        if ((int)strlen(host) < size && plain_host_name(host) && resolves_to(host, addr_net)) {
            snprintf(name, (size_t)size, "%s", host);
            return;
        }
    }
    char dotted[16];
    format_addr(addr_net, dotted);
    snprintf(name, (size_t)size, "%s", dotted);
}

// Resolver threads: a lookup waits in a queue for one of them, at most
// LOOKUP_THREADS, started as the queue needs them. Callers that want the
// same address share one job, so one host whose lookups hang takes one
// thread, not all of them. Each caller waits for its own time; a job whose
// callers all gave up is skipped, or its answer dropped.
namespace {
constexpr int LOOKUP_THREADS = 16;

struct lookup_job {
    uint32_t addr;
    bool done = false;
    bool abandoned = false;
    int waiters = 0;
    char name[HOSTNAME_SIZE] = "";
    std::condition_variable ready;
};

// Never destroyed: resolver threads wait on it until the process ends.
struct lookup_state {
    std::mutex lock;                     // guards the queue, the table, the counts and every job
    std::condition_variable queued;
    std::deque<std::shared_ptr<lookup_job>> queue;
    std::unordered_map<uint32_t, std::shared_ptr<lookup_job>> by_addr;   // jobs not done
    int threads = 0, idle = 0;
};

// Takes a finished or skipped job out of the table of jobs not done.
void forget_job(lookup_state &r, const std::shared_ptr<lookup_job> &job)
{
    auto it = r.by_addr.find(job->addr);
    if (it != r.by_addr.end() && it->second == job)
        r.by_addr.erase(it);
}

lookup_state &resolver()
{
    static lookup_state *state = new lookup_state;
    return *state;
}
}

static void lookup_thread(void *)
{
    lookup_state &r = resolver();
    std::unique_lock<std::mutex> g(r.lock);
    for (;;) {
        r.idle++;
        r.queued.wait(g, [&] { return !r.queue.empty(); });
        r.idle--;
        std::shared_ptr<lookup_job> job = r.queue.front();
        r.queue.pop_front();
        if (job->abandoned) {
            forget_job(r, job);
            continue;
        }
        g.unlock();
        char name[HOSTNAME_SIZE];
        lookup_host_name(job->addr, name, sizeof name);
        g.lock();
        memcpy(job->name, name, sizeof name);
        job->done = true;
        forget_job(r, job);
        job->ready.notify_all();
    }
}

int SoLookupHostName(uint32_t addr_net, char *name, int size, long timeout_ms)
{
    if (!name || size <= 0)
        return -1;
    bool found = false;
    lookup_state &r = resolver();
    {
        std::unique_lock<std::mutex> g(r.lock);
        std::shared_ptr<lookup_job> &slot = r.by_addr[addr_net];
        std::shared_ptr<lookup_job> job = slot;
        if (job) {
            job->abandoned = false;   // wanted again, whether queued or running
        } else {
            job = slot = std::make_shared<lookup_job>();
            job->addr = addr_net;
            r.queue.push_back(job);
            if ((int)r.queue.size() > r.idle && r.threads < LOOKUP_THREADS &&
                start_thread(lookup_thread, nullptr, MIN_THREAD_STACK) == 0)
                r.threads++;
            r.queued.notify_one();
        }
        job->waiters++;
        if (job->ready.wait_for(g, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                [&] { return job->done; }))
            snprintf(name, (size_t)size, "%s", job->name);
        found = job->done;
        if (--job->waiters == 0 && !found)
            job->abandoned = true;
    }
    char dotted[16];
    format_addr(addr_net, dotted);
    if (!found)
        snprintf(name, (size_t)size, "%s", dotted);
    return found && strcmp(name, dotted) != 0 ? 0 : -1;
}

// Accept failures for want of descriptors or memory come once a second while
// they last: a line at most once a minute, with the failures left out since
// the line before (one thread accepts at a time; the atomics keep it safe).
constexpr unsigned long ACCEPT_LOG_MS = 60000;
constexpr long ACCEPT_PAUSE_MS = 1000;    // after a failure, before the next accept
static std::atomic<unsigned long> accept_logged{0};   // ms_count of the last line; 0 none
static std::atomic<unsigned long> accept_unlogged{0};
static std::atomic<unsigned long (*)()> accept_clock{nullptr};   // tests: ms_count's stand-in
static std::atomic<long> accept_pause_ms{ACCEPT_PAUSE_MS};

void set_accept_failure_clock(unsigned long (*now)(), long pause_ms)
{
    accept_clock = now;
    accept_pause_ms = pause_ms > 0 ? pause_ms : ACCEPT_PAUSE_MS;
    accept_logged = 0;
    accept_unlogged = 0;
}

static void log_accept_failure(int err)
{
    unsigned long (*clock)() = accept_clock.load();
    unsigned long now = clock ? clock() : ms_count(), last = accept_logged.load();
    if (last != 0 && now - last < ACCEPT_LOG_MS) {
        accept_unlogged++;
        return;
    }
    accept_logged = now ? now : 1;
    unsigned long more = accept_unlogged.exchange(0);
    if (more)
        ksyslog(LOG_ERR, "accept: %s (and %lu more since the last report)", strerror(err), more);
    else
        ksyslog(LOG_ERR, "accept: %s", strerror(err));
}

int SoStreamAccept(int listen_sock, char *host, uint32_t *addr)
{
    for (;;) {
        struct sockaddr_in sa = {};
        socklen_t len = sizeof sa;
        int s = accept4(listen_sock, (struct sockaddr *)&sa, &len, SOCK_CLOEXEC);
        if (s < 0) {
            switch (errno) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
                continue;           // that connection is gone: wait for the next
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                log_accept_failure(errno);
                ms_sleep(accept_pause_ms.load());   // out of resources: wait, then go on serving
                continue;
            default:
                return -1;          // the listening socket is closed or shut down
            }
        }
        int on = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        reset_slot(s);
        if (addr)
            *addr = sa.sin_addr.s_addr;
        if (host)
            SoLookupHostName(sa.sin_addr.s_addr, host, HOSTNAME_SIZE, NAME_LOOKUP_MS);
        if (so_debug) {
            char dotted[16];
            format_addr(sa.sin_addr.s_addr, dotted);
            ksyslog(LOG_DEBUG, "accept %d from %s", s, dotted);
        }
        return s;
    }
}

void SoStreamClose(int sock)
{
    if (sock < 0)
        return;
    SoStreamFlush(sock);
    reset_slot(sock);
    // Shutting down first wakes a thread that waits in accept or poll on it.
    shutdown(sock, SHUT_RDWR);
    close(sock);
    if (so_debug)
        ksyslog(LOG_DEBUG, "close %d", sock);
}

int SoGetLocalHost(char *name, int size, uint32_t *addr)
{
    char host[HOSTNAME_SIZE];
    if (gethostname(host, sizeof host) != 0)
        return -1;
    host[sizeof host - 1] = '\0';
    uint32_t found = htonl(INADDR_LOOPBACK);
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    std::string full = host;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0) {
        found = ((struct sockaddr_in *)res->ai_addr)->sin_addr.s_addr;
        if (res->ai_canonname && strchr(res->ai_canonname, '.'))
            full = res->ai_canonname;
        freeaddrinfo(res);
    }
    if (!strchr(full.c_str(), '.')) {
        char back[HOSTNAME_SIZE], dotted[16];
        lookup_host_name(found, back, sizeof back);
        format_addr(found, dotted);
        if (strcmp(back, dotted) != 0 && strchr(back, '.'))
            full = back;
    }
    if (name && size > 0)
        snprintf(name, (size_t)size, "%s", full.c_str());
    if (addr)
        *addr = found;
    return 0;
}

int SoGetRemoteHost(const struct sockaddr_in *from, char *name, int size, uint32_t *addr)
{
    if (!from)
        return -1;
    if (addr)
        *addr = from->sin_addr.s_addr;
    SoLookupHostName(from->sin_addr.s_addr, name, size, NAME_LOOKUP_MS);
    return 0;
}
