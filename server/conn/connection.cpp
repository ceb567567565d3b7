// Connection threads: each ClientThread accepts one connection, starts the
// next acceptor (or refuses the connection and accepts again while none can
// be started), looks the peer's name up, has it refused or admitted and serves
// its client line by line through dispatch_command (commands.cpp), each
// command inside a command_turn of in_command. No lock of its own but the
// atomics of the hand-over; the client table guards admission and teardown.
#include "server/conn/commands.h"
#include "server/cfg.h"
#include "server/modes.h"
#include "server/words.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"
#include <atomic>
#include <ctype.h>
#include <optional>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <string>
#include <time.h>

static bool debug_cmd() { return debug_on(DEBUG_CMD); }

// --- The connection thread ---------------------------------------------------

// "localhost" becomes our own name; a name without a dot gets our domain.
static void complete_host_name(char host[HOSTNAME_SIZE])
{
    const char *own = cfg.KORVANHOSTNAME;
    if (strcasecmp(host, "localhost") == 0) {
        snprintf(host, HOSTNAME_SIZE, "%s", own);
        return;
    }
    const char *domain = strchr(own, '.');
    if (!strchr(host, '.') && domain && strlen(host) + strlen(domain) < HOSTNAME_SIZE)
        strcat(host, domain);
}

// --- Handing over to the next acceptor ------------------------------------------

// While no connection thread can be started, the acceptor refuses what comes;
// the fault is logged at most once a minute, with the connections refused.
constexpr unsigned long NO_THREAD_LOG_MS = 60000;
static std::atomic<bool> no_thread{false};
static std::atomic<unsigned long> no_thread_logged{0};   // ms_count of the last line; 0 none
static std::atomic<unsigned long> refused_no_thread{0};

static void log_no_thread(int err)
{
    unsigned long now = ms_count(), last = no_thread_logged.load();
    if (last != 0 && now - last < NO_THREAD_LOG_MS)
        return;
    no_thread_logged = now ? now : 1;
    unsigned long refused = refused_no_thread.load();
    ksyslog(LOG_ERR, "Error %d starting a connection thread: %s; %lu connection%s refused", err,
            strerror(err), refused, refused == 1 ? "" : "s");
}

// Starts the next acceptor. While threads can be had, a failure is tried again
// 100 ms apart for a second; after such a second each connection gets one try,
// until a thread starts again. true when one started.
static bool hand_over(void *listen_arg)
{
    int tries = no_thread.load() ? 1 : 10, err = 0;
    for (int i = 0; i < tries; i++) {
        if (i > 0)
            ms_sleep(100);
        err = try_start_thread(ClientThread, listen_arg, CLIENT_THREAD_STACK);
        if (err == 0) {
            if (no_thread.exchange(false)) {
                unsigned long refused = refused_no_thread.exchange(0);
                ksyslog(LOG_NOTICE, "Connection threads start again, %lu connection%s refused",
                        refused, refused == 1 ? "" : "s");
                no_thread_logged = 0;
            }
            return true;
        }
    }
    no_thread = true;
    log_no_thread(err);
    return false;
}

int start_acceptor(void *listen_arg) { return hand_over(listen_arg) ? 0 : -1; }

// Accepts until a connection comes for which the next acceptor is started,
// and returns it; every connection before it is refused with 400. -1 at
// shutdown, when the listening socket is closed.
static int accept_handing_over(int listen_sock, void *listen_arg, uint32_t *addr)
{
    for (;;) {
        int sock = SoStreamAccept(listen_sock, nullptr, addr);
        if (sock < 0) {
            if (downshut.load())
                return -1;
            ms_sleep(100);      // a listening socket that fails while we run
            continue;
        }
        if (hand_over(listen_arg))
            return sock;
        refused_no_thread++;
        SoStreamPrintf(sock, "%d Too many processes. Try later.\r\n", 400);
        SoStreamClose(sock);
    }
}

// Reads one command line of at most CMDLINE_SIZE - 1 characters within
// timeout_s (counted as SoStreamBufRecv does) and before deadline_ms (0:
// none). A longer line is answered with 500 at once and the rest of it (the
// pieces the reader marks as continued) is discarded, never run.
// Returns as SoStreamBufRecv.
static int read_command(client_entry *c, char *line, int size, int timeout_s,
                        unsigned long deadline_ms)
{
    for (;;) {
        int n = SoStreamBufRecvBy(line, size, c->buf, timeout_s, deadline_ms);
        if (n <= 0)
            return n;
        if (SoStreamBufContinued(c->buf))
            continue;
        if (n - 1 < CMDLINE_SIZE)
            return n;
        if (debug_cmd())
            ksyslog(LOG_INFO, "%s: Command line too long", c->host);
        if (SoStreamPrintf(c->sock, "%d Command line too long.\r\n", 500) < 0)
            return -1;
    }
}

// The trace of a command line; the argument of AUTHINFO PASS is masked.
static void trace_line(const client_entry *c, int argc, char **argv, const char *line)
{
    if (argc >= 2 && strcasecmp(argv[0], "AUTHINFO") == 0 && strcasecmp(argv[1], "PASS") == 0)
        ksyslog(LOG_DEBUG, "%03u> '%s %s ********'", (unsigned)c->sock, argv[0], argv[1]);
    else
        ksyslog(LOG_DEBUG, "%03u> '%s'", (unsigned)c->sock, line);
}

// Threads that wait for a command line, and at a command's start.
static std::atomic<int> reading_command{0}, waiting_to_start{0};

int connections_to_leave() { return reading_command.load() + waiting_to_start.load(); }

// Counts a thread in one of the above for a scope.
struct counted_wait {
    std::atomic<int> *count;
    explicit counted_wait(std::atomic<int> *n) : count(n) { if (count) ++*count; }
    ~counted_wait() { if (count) --*count; }
    counted_wait(const counted_wait &) = delete;
    counted_wait &operator=(const counted_wait &) = delete;
};

static bool must_wait()
{
    return servermode.load() == MODE_PAUSED || server_paused.load();
}

// The turn this thread holds now, for the send-wait hooks.
static thread_local command_turn *current_turn = nullptr;

command_turn::command_turn(client_entry *c, bool wait) : client(c), outer(current_turn)
{
    if (wait)
        wait_and_count_in(true);
    else
        count_in();
    current_turn = this;
}

command_turn::~command_turn()
{
    current_turn = outer;
    count_out();
}

void command_turn::count_in()
{
    in_command_up();
    counted = true;
}

void command_turn::count_out()
{
    if (counted)
        in_command_down();
    counted = false;
}

// Waits in 100 ms steps while the server is paused or grabbed (a kick ends the
// wait), then counts the thread in. Counted first and checked again, so a
// grab that came in between either sees the count or is seen here. A command
// about to start (starting) in a throttled server neither waits nor counts:
// it is answered 400 and touches no store, also while the orderly end holds
// its grab.
void command_turn::wait_and_count_in(bool starting)
{
    auto refused = [&] { return starting && servermode.load() == MODE_THROTTLED; };
    counted_wait counted(starting ? &waiting_to_start : nullptr);
    int waits = 0;
    for (;;) {
        while (must_wait() && !client->kicked.load() && !refused()) {
            ms_sleep(100);
            if (++waits > 600) {
                waits = 0;
                ksyslog(LOG_WARNING, "%s waiting, server paused, %s", client->host,
                        modereason_text().c_str());
            }
        }
        if (refused())
            return;
        count_in();
        if (!must_wait() || client->kicked.load())
            return;
        count_out();
    }
}

// A send that must wait for a slow reader changes no store, so the thread
// leaves in_command while it waits (a grab need not wait for it) and, before
// it goes on with its command, waits out a pause as before a command.
void command_turn::send_blocked()
{
    out_for_send = counted;
    count_out();
}

void command_turn::send_resumed()
{
    if (out_for_send) {
        out_for_send = false;
        wait_and_count_in(false);
    }
}

static int send_timeout() { return cfg.read_timeout; }

static void send_blocked()
{
    if (current_turn)
        current_turn->send_blocked();
}

static void send_resumed()
{
    if (current_turn)
        current_turn->send_resumed();
}

const SoSendWait connection_send_wait = {send_timeout, send_blocked, send_resumed};

// The time a connection had for its next command line: the read time-out,
// or the shorter first command's time until the client has given a command.
static int line_timeout(bool first)
{
    int timeout = cfg.read_timeout, f = cfg.first_timeout;
    if (first && f > 0 && (timeout <= 0 || f < timeout))
        timeout = f;
    return timeout;
}

// The throttled server's goodbye: 400 with the reason.
static void drop_throttled(client_entry *c)
{
    std::string reason = modereason_text();
    SoStreamPrintf(c->sock, "%d %s\r\n", 400, reason.c_str());
    ksyslog(LOG_NOTICE, "Drop connecting %s: %s", c->host, reason.c_str());
}

// Serves an admitted client until it leaves. The thread holds a turn in
// in_command from the admission to the first read and for each command; the
// last turn ends when the loop does. A connection that gives no command
// within the first command's time from its welcome is closed, whatever bytes
// or empty lines it sent meanwhile; after that, each command line must come
// whole within the read time-out of its first byte.
static void command_loop(client_entry *c, word_list *words)
{
    static thread_local char line[CMDLINE_SIZE + 2];
    unsigned long started = ms_count();
    int first_s = cfg.first_timeout;
    unsigned long first_by = first_s > 0 ? started + (unsigned long)first_s * 1000 : 0;
    std::optional<command_turn> turn;
    turn.emplace(c, false);
    bool first = true;
    for (;;) {
        c->busy_ms += (int)(ms_count() - started);
        turn.reset();
        int n;
        {
            counted_wait reading(&reading_command);
            n = read_command(c, line, (int)sizeof line, cfg.read_timeout, first ? first_by : 0);
        }
        if (n <= 0) {
            if (first && SoStreamBufTimedOut(c->buf))
                ksyslog(LOG_INFO, "%s sent no command in %d s, closed", c->host,
                        line_timeout(first));
            else if (downshut.load() && servermode.load() == MODE_THROTTLED)
                drop_throttled(c);    // the orderly end stopped the read
            break;
        }
        turn.emplace(c);
        if (c->kicked.load()) {
            SoStreamPrintf(c->sock, "%d Can't talk to you\r\n", 400);
            ksyslog(LOG_NOTICE, "Kicked out %s", c->host);
            break;
        }
        if (servermode.load() == MODE_THROTTLED) {
            drop_throttled(c);
            break;
        }
        started = ms_count();
        int argc = parsit(line, words);
        if (debug_cmd())
            trace_line(c, argc, words->items(), line);
        if (argc == 0)
            continue;
        first = false;
        // toupper of the C locale, which the server runs in, without a call.
        for (char *s = (*words)[0]; *s; s++)
            if (*s >= 'a' && *s <= 'z')
                *s = (char)(*s - 'a' + 'A');
        if (strcmp((*words)[0], "QUIT") == 0) {
            SoStreamPrintf(c->sock, "%d Closing connection. Goodbye.\r\n", 205);
            break;
        }
        if (dispatch_command(c, argc, words->items()) < 0)
            break;
    }
}

static void fatal_bug(client_entry *c, int sock)
{
    fputs("Fatal program bug, process died\n", stderr);
    ksyslog(LOG_ERR, "Fatal program bug, process died");
    if (c) {
        try {
            destroy_client(c);
        } catch (...) {
        }
    }
    if (sock >= 0)
        SoStreamClose(sock);
}

// Serves one accepted connection whose successor runs: the peer's name, the
// mode checks, admission and the command loop.
static void serve_connection(int sock, uint32_t addr, word_list *words)
{
    char host[HOSTNAME_SIZE] = "";
    client_entry *c = nullptr;
    try {
        SoLookupHostName(addr, host, sizeof host, NAME_LOOKUP_MS);
        complete_host_name(host);
        std::string reason;
        if (servermode.load() == MODE_THROTTLED) {
            reason = modereason_text();
            SoStreamPrintf(sock, "%d %s\r\n", 400, reason.c_str());
            ksyslog(LOG_WARNING, "Reject connecting %s: %s", host, reason.c_str());
        } else if (get_reject_reason(&reason)) {
            SoStreamPrintf(sock, "%d %s\r\n", 400, reason.c_str());
            ksyslog(LOG_WARNING, "Reject connecting %s: %s", host, reason.c_str());
        } else {
            c = create_client(sock, host, addr);
        }
        if (c) {
            command_loop(c, words);
            client_entry *done = c;
            c = nullptr;
            destroy_client(done);
        }
        SoStreamClose(sock);
    } catch (...) {
        fatal_bug(c, sock);
    }
}

void ClientThread(void *arg)
{
    int listen_sock = *(int *)arg;
    uint32_t addr = 0;
    word_list words;

    tzset();
    SoStreamSetSendWait(&connection_send_wait);
    // The next acceptor first: neither a slow name lookup nor admission holds
    // up the connections behind this one. The thread takes its number (which
    // the thread limit bounds) only once it serves: a number taken while it
    // waited in accept would count the threads that ran then, not now.
    int sock = accept_handing_over(listen_sock, arg, &addr);
    if (sock >= 0) {
        acquire_thread_number();
        serve_connection(sock, addr, &words);
        release_thread_number();
    }
    SoStreamSetSendWait(nullptr);
}
