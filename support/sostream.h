// Stream sockets (IPv4 TCP): the listening socket, accept with forward-confirmed
// peer names looked up within a bound, a buffered line reader with time-outs,
// and per-socket output buffering whose sends time out. Each connection thread
// uses only its own socket; the output buffer table and the resolver queue
// have their own locks.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <charconv>
#include <initializer_list>
#include <string_view>

struct sockaddr_in;

int SoInitialize();                  // 0 ready; ignores SIGPIPE
int SoStreamSetServer(const char *service_or_port, int fallback_port);  // listening socket or -1
// Waits for a connection: the connected socket or -1 (also when the listening
// socket is closed meanwhile). host gets the peer's confirmed name or its dotted
// address (looked up as SoLookupHostName does, within NAME_LOOKUP_MS); addr its
// address in network order. Either may be nullptr: with no host, nothing is
// looked up, and the caller may look the name up once it has handed on.
int SoStreamAccept(int listen_sock, char *host /*256*/, uint32_t *addr /*network order*/);

struct SoBuf;
SoBuf *SoStreamBufCreate(int sock);
// Reads one line, stored without its CR LF (a bare LF also ends it) and ended
// by NUL: its length + 1 (so an empty line gives 1). 0 at end of stream, -1 on
// error, at once when the socket's output failed (the peer no longer takes
// it), and at the time-out: when timeout_s seconds pass before the line's
// first byte, or pass again from that byte before its end (timeout_s <= 0:
// no limit), so a peer that trickles a line gets no more time than one that
// sends nothing. A line that does not fit in size-1 bytes comes back in
// pieces; every piece after the first is marked (SoStreamBufContinued), and
// the pieces share the time of their line.
int SoStreamBufRecv(char *line, int size, SoBuf *buf, int timeout_s); // >0 a line (w/o CR LF), <=0 ends
// The same, and a time-out at deadline_ms (an ms_count() reading; 0 none)
// whatever bytes come before it.
int SoStreamBufRecvBy(char *line, int size, SoBuf *buf, int timeout_s, unsigned long deadline_ms);
// The same as SoStreamBufRecv without the copy: line shows the line where
// it lies in the buffer until the next read of buf; size cuts the pieces as
// a line buffer of that size would.
struct SoLineView {
    const char *text;        // its bytes, not ended by NUL
    int len;                 // their count (the read's result - 1)
    bool continued;          // as SoStreamBufContinued says
    bool has_nul;            // a NUL byte among them
};
int SoStreamBufRecvView(SoLineView *line, int size, SoBuf *buf, int timeout_s);
// The lines that lie whole in the buffer, at most max of them, into lines
// as SoStreamBufRecvView would give them one by one, with no system call:
// the last is the first one that is empty or begins with stop, so what
// follows such a line stays in the buffer for the caller's next read. When
// none lies whole there, one line or piece as SoStreamBufRecvView reads it.
// The count (>0), or as SoStreamBufRecvView (<=0) when the stream ended;
// the lines stay where they lie until the next read of buf.
int SoStreamBufRecvLines(SoLineView *lines, int max, int size, SoBuf *buf, int timeout_s,
                         char stop);
int SoStreamBufContinued(const SoBuf *buf);   // 1 when the last line returned was a continuation piece
int SoStreamBufTimedOut(const SoBuf *buf);    // 1 when the last read ended by its time-out
// Reads exactly count bytes, first those the line buffer of sock holds: the
// count read (fewer at end of stream or time-out), -1 on error.
int SoStreamBinRecv(char *data, int count, int sock, int timeout_s);   // uses buffered bytes first
void SoStreamBufDestroy(SoBuf *buf);

// Output waits for a peer that does not take it only as long as the calling
// thread's SoSendWait allows (none set: without limit). A send that fails or
// times out fails every later output of the socket, and its reads.
struct SoSendWait {
    int (*timeout_s)();          // seconds a send may go without progress; <= 0 no limit
    void (*blocked)();           // before the thread first waits in a send
    void (*resumed)();           // after that send, whether it got through or not
};
void SoStreamSetSendWait(const SoSendWait *hooks);            // calling thread; nullptr: none
// Input waits announce themselves the same way while the calling thread has
// hooks for them (nullptr: none): blocked before a read that must wait for the
// peer, resumed after it. timeout_s is not used there: reads keep their own.
void SoStreamSetRecvWait(const SoSendWait *hooks);

int SoStreamPuts(int sock, const char *text);                // buffered; -1 on failure
int SoStreamWrite(int sock, const char *data, size_t len);   // buffered; -1 on failure
int SoStreamFlush(int sock);                                 // sends what waits; -1 on failure
// Sends what waits and then data at once, in one system call where the peer
// takes it all: a reply gathered whole by the caller goes out without a copy
// into the socket's buffer. -1 on failure, as SoStreamWrite.
int SoStreamSendNow(int sock, const char *data, size_t len);
// Formats into a buffer of REPLY_BUFSIZE bytes; a longer text is cut but keeps
// its final CR LF. Result as SoStreamPuts.
int SoStreamPrintf(int sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends the parts (none holding a NUL) joined, as SoStreamPrintf sends that
// text, cut the same way when it is longer: a reply line of fixed words,
// numbers and names without a format to read. Result as SoStreamPuts.
int SoStreamPutParts(int sock, std::initializer_list<std::string_view> parts);
// The same line joined into buf (REPLY_BUFSIZE bytes, no NUL added), for a
// reply gathered before it is sent: its length.
size_t SoJoinParts(char *buf, std::initializer_list<std::string_view> parts);
// A number's decimal text (as %ld writes it), for a part of such a line.
struct SoDecimal {
    char text[24];
    size_t len;
    explicit SoDecimal(long long n)
        : len((size_t)(std::to_chars(text, text + sizeof text, n).ptr - text)) {}
    operator std::string_view() const { return std::string_view(text, len); }
};
// "code text" and CR LF, as SoStreamPrintf(sock, "%d %s\r\n", code, text) puts it.
int SoStreamReply(int sock, int code, const char *text);
void SoStreamClose(int sock);        // flushes, then closes; a listening socket is shut down first
void SoStreamDebug(int on);

int SoGetLocalHost(char *name, int size, uint32_t *addr);
// The sender of a datagram: its confirmed name (or its dotted address, when
// the lookup fails or takes longer than NAME_LOOKUP_MS) and its address.
int SoGetRemoteHost(const struct sockaddr_in *from, char *name, int size, uint32_t *addr);
// The forward-confirmed name of an address, else its dotted form; always fills name.
void lookup_host_name(uint32_t addr_net, char *name, int size);
// The same within timeout_ms: the lookup runs on a resolver thread, and one
// that fails or runs out leaves the dotted address. 0 when a name was found.
constexpr long NAME_LOOKUP_MS = 5000;
int SoLookupHostName(uint32_t addr_net, char *name, int size, long timeout_ms);
int addr_is_local(uint32_t addr_net);          // 127.0.0.0/8
void format_addr(uint32_t addr_net, char out[16]);  // "%lu.%lu.%lu.%lu"
