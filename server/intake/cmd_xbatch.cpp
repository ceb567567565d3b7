// XBATCH: a batch of the announced size read whole from the peer and queued
// as one file of the incoming queue, which hands it to the unpacker later.
// Connection thread only; the queue takes its own lock.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <sys/socket.h>

#include "server/conn/commands.h"
#include "server/services/incoming.h"
#include "support/platform.h"
#include "support/sostream.h"

namespace {

std::atomic<long> xbatch_limit{XBATCH_MAX_BYTES};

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

void xbatch(client_entry *c, int argc, char **argv)
{
    long size = argc >= 2 ? parse_size(argv[1]) : -1;
    if (size <= 0) {
        SoStreamPrintf(c->sock, "%d Usage: XBATCH size.\r\n", 501);
        return;
    }
    if (size > xbatch_limit.load()) {
        ksyslog(LOG_NOTICE, "%s batch of %ld bytes refused", c->host, size);
        SoStreamPrintf(c->sock, "%d Batch too large.\r\n", 437);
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
