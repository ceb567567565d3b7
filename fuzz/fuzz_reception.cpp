// Fuzzes article reception: the input is written into one end of a socketpair
// (then that end is shut), and receive_header / receive_block read article
// after article from the other end through the stream buffer until the stream
// ends, every other article with a room of 1024 bytes. A body line must never
// hold a line feed; a header line never begins with a blank (folds are joined
// to it, each after a line feed and beginning with a blank) nor holds a CR;
// an article refused (too large, a NUL, a bare CR in its header) leaves its
// buffer empty.
#include "fuzz/fuzz_util.h"
#include <sys/socket.h>
#include <thread>
#include "server/article.h"
#include "server/cfg.h"
#include "server/intake/reception.h"
#include "support/sostream.h"

static void check_lines(const linbuf *b, bool header)
{
    for (uint32_t i = 0; i < b->count; i++) {
        const char *l = linbuf_line(b, i);
        for (const char *nl = strchr(l, '\n'); nl; nl = strchr(nl + 1, '\n'))
            if (!header || (nl[1] != ' ' && nl[1] != '\t'))
                abort();
        if (header && i > 0 && (l[0] == ' ' || l[0] == '\t'))
            abort();
        if (header && strchr(l, '\r'))
            abort();
    }
}

static bool dropped(int result)
{
    return result == RECEIVE_TOO_LARGE || result == RECEIVE_NUL || result == RECEIVE_BARE_CR;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    SoInitialize();
    init_cfg();
    cfg.read_timeout = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    std::thread writer([&] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(fds[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        shutdown(fds[1], SHUT_WR);
    });
    SoBuf *in = SoStreamBufCreate(fds[0]);
    linbuf head, body;
    for (int articles = 0; articles < 1000; articles++) {
        int ended = 0;
        long room = 1024;
        long *limit = articles % 2 ? &room : nullptr;
        int h = receive_header(in, &head, &ended, limit);
        if (dropped(h) && (head.count != 0 || !ended))
            abort();
        if (dropped(h))
            continue;
        if (h < 0)
            break;
        check_lines(&head, true);
        int b = receive_block(in, &body, nullptr, ended, limit);
        if (dropped(b) && body.count != 0)
            abort();
        if (dropped(b))
            continue;
        if (b < 0)
            break;
        check_lines(&body, false);
        if (ended && h == 0 && b == 0 && head.count == 0)
            continue;
    }
    writer.join();
    SoStreamBufDestroy(in);
    SoStreamClose(fds[0]);
    close(fds[1]);
    return 0;
}
