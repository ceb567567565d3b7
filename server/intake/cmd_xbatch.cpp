// XBATCH: a batch of the announced size read whole from the peer and queued
// as one file of the incoming queue, which hands it to the unpacker later.
// Connection threads; the buffers of all batches being received share the
// bound of KORVANBATCHMEMORY through one atomic count, and the queue takes
// its own lock.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <sys/socket.h>

#include "server/cfg.h"
#include "server/intake/intake_commands.h"
#include "server/services/incoming.h"
#include "support/platform.h"
#include "support/sostream.h"

namespace {

std::atomic<long> xbatch_limit{XBATCH_MAX_BYTES};
// Bytes of the batch buffers that connections hold now.
std::atomic<long long> batch_bytes_held{0};

// size bytes of the batch memory for one batch, given back when it leaves
// its scope; held() is false when they do not fit beside the others now.
class batch_share {
public:
    explicit batch_share(long size) : size_(size)
    {
        long long total = cfg.batch_memory.load();
        long long cur = batch_bytes_held.load();
        do {
            if (cur + size > total)
                return;
        } while (!batch_bytes_held.compare_exchange_weak(cur, cur + size));
        held_ = true;
    }
    ~batch_share()
    {
        if (held_)
            batch_bytes_held -= size_;
    }
    batch_share(const batch_share &) = delete;
    batch_share &operator=(const batch_share &) = delete;
    bool held() const { return held_; }

private:
    long size_;
    bool held_ = false;
};

// The announced batch size: a decimal number, or -1 when it is none.
long parse_size(const char *text)
{
    if (!text || !*text)
        return -1;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        if (v > (XBATCH_MAX_BYTES * 1024) / 10)
            return XBATCH_MAX_BYTES * 1024;     // far beyond any limit
        v = v * 10 + (*p - '0');
    }
    return v;
}

// The rest of the connection cannot be read as commands: no more input is
// taken, so the command loop ends at its next read.
void end_input(client_entry *c)
{
    SoStreamFlush(c->sock);
    shutdown(c->sock, SHUT_RD);
    c->kicked = 1;   // whatever still arrives ends the loop, never runs
}

} // namespace

void set_xbatch_limit(long bytes)
{
    xbatch_limit = bytes > 0 && bytes <= INT_MAX ? bytes : XBATCH_MAX_BYTES;
}

static void xbatch(client_entry *c, int argc, char **argv)
{
    long size = argc >= 2 ? parse_size(argv[1]) : -1;
    if (size <= 0) {
        SoStreamPrintf(c->sock, "%d Usage: XBATCH size.\r\n", 501);
        return;
    }
    if (size > xbatch_limit.load() || size > cfg.batch_memory.load()) {
        ksyslog(LOG_NOTICE, "%s batch of %ld bytes refused", c->host, size);
        SoStreamPrintf(c->sock, "%d Batch too large.\r\n", 437);
        c->xfer_rejected++;
        return;
    }
    // Refused before a byte of it is read: the peer may offer it again later.
    batch_share share(size);
    if (!share.held()) {
        ksyslog(LOG_NOTICE, "%s batch of %ld bytes put off, %lld bytes of batches held",
                c->host, size, batch_bytes_held.load());
        SoStreamPrintf(c->sock, "%d Batch memory full. Try later.\r\n", 436);
        c->xfer_rejected++;
        return;
    }
    char *data = (char *)malloc((size_t)size);
    if (!data) {
        ksyslog(LOG_ERR, "Out of memory for a batch of %ld bytes", size);
        SoStreamPrintf(c->sock, "%d Failed to queue batch.\r\n", 436);
        c->xfer_rejected++;
        return;
    }
    SoStreamPrintf(c->sock, "%d Continue to send batch.\r\n", 339);
    int got;
    {
        input_steps_out reading;
        got = SoStreamBinRecv(data, (int)size, c->sock, 600);
    }
    if (got <= 0) {
        end_input(c);
    } else if (got < size) {
        SoStreamPrintf(c->sock, "%d Not enough.\r\n", 436);
        end_input(c);
    } else if (que_batch(c->host, c->addr, data, (size_t)size) < 0) {
        SoStreamPrintf(c->sock, "%d Failed to queue batch.\r\n", 436);
        c->xfer_rejected++;
    } else {
        SoStreamPrintf(c->sock, "%d Thanks.\r\n", 239);
        c->xfer_accepted++;
    }
    free(data);
}

static const command_entry xbatch_rows[] = {
    {.name = "XBATCH", .min_args = 2, .max_args = 2, .demands = READ_AUTH | NEEDS_XFER,
     .handler = xbatch, .usage = " size"},
};
const command_rows xbatch_commands{xbatch_rows};
