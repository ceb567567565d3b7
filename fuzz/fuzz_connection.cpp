// Fuzzes a connection's command loop: the real connection thread of the server
// accepts a loopback connection, admits it and serves it; the input is sent as
// the client's bytes (command lines, article bodies, AUTHINFO, XBATCH data;
// the first byte only picks the client: odd from 127.0.0.2, which must log in)
// while the replies are read, then the client's side is shut. The server must
// welcome the client with a 2xx line, close the connection within 30 s of the
// input's end, end every line it sends with CR LF (no bare LF, nothing after
// the last line end), and never reach its "Fatal program bug" path. The spool
// persists from input to input.
#include "fuzz/fuzz_server.h"
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include "server/conn/commands.h"
#include "server/intake/intake_commands.h"
#include "server/reader/reader_commands.h"
#include "support/test_hooks.h"

static int listen_sock = -1;
static struct sockaddr_in server_addr;

static void watch_log(int, const char *text)
{
    if (strncmp(text, "Fatal program bug, process died", 31) == 0) {
        fprintf(stderr, "connection thread fault: %s\n", text);
        abort();
    }
}

static void setup()
{
    // A small article limit, so that inputs reach the refusal of a large one.
    static const char *const env[] = {"KORVANMAXARTSIZE", "4096", nullptr};
    fuzz_server_setup(env);
    log_set_capture(watch_log);
    // The command families, as the program's start-up adds them.
    for (const command_rows *rows :
         {&article_commands, &authinfo_commands, &group_commands, &help_commands, &list_commands,
          &newnews_commands, &over_commands, &transfer_commands, &xbatch_commands})
        if (add_commands(*rows) != 0)
            abort();
    listen_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = htonl(0x7f000001u);
    server_addr.sin_port = 0;
    socklen_t len = sizeof server_addr;
    if (listen_sock < 0 || bind(listen_sock, (struct sockaddr *)&server_addr, sizeof server_addr) ||
        listen(listen_sock, 16) || getsockname(listen_sock, (struct sockaddr *)&server_addr, &len))
        abort();
    if (start_thread(ClientThread, &listen_sock, CLIENT_THREAD_STACK) != 0)
        abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    struct sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(data[0] & 1 ? 0x7f000002u : 0x7f000001u);
    data++;
    size--;
    // Hundreds of thousands of connections in a run: when no port is free,
    // the run waits for one; any other failure ends it.
    int s = -1;
    for (int attempt = 0;; attempt++) {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is then chosen by the connect, which may reuse one that an
        // earlier connection left in TIME_WAIT.
        int one = 1;
        if (s >= 0)
            setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (s >= 0 && bind(s, (struct sockaddr *)&from, sizeof from) == 0 &&
            connect(s, (struct sockaddr *)&server_addr, sizeof server_addr) == 0)
            break;
        int err = errno;
        if (s >= 0)
            close(s);
        if (attempt == 100 || (err != EADDRINUSE && err != EADDRNOTAVAIL)) {
            fprintf(stderr, "client socket: %s\n", strerror(err));
            abort();
        }
        ms_sleep(100);
    }
    fcntl(s, F_SETFL, O_NONBLOCK);
    std::string out;
    size_t sent = 0;
    bool shut = false;
    unsigned long start = ms_count();
    for (;;) {
        if (sent == size && !shut) {
            shutdown(s, SHUT_WR);
            shut = true;
        }
        struct pollfd p = {s, (short)(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 1000) < 0) {
            if (errno != EINTR)
                abort();
            p.revents = 0;
        }
        if (ms_count() - start > 30000) {
            fprintf(stderr, "connection not closed 30 s after the input ended\n");
            abort();
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(s, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                sent = size;   // the server closed early (QUIT): stop sending
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n > 0)
                out.append(buf, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
    }
    close(s);
    if (getenv("FUZZ_SHOW"))
        fwrite(out.data(), 1, out.size(), stderr);
    bool bare_lf = false;
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1))
        bare_lf = bare_lf || at == 0 || out[at - 1] != '\r';
    if (out.size() < 5 || out[0] != '2' || out.compare(out.size() - 2, 2, "\r\n") != 0 ||
        bare_lf) {
        fprintf(stderr, "bad reply stream:\n%s\n", out.c_str());
        abort();
    }
    return 0;
}
