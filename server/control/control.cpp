// Control channel: the UDP socket on KORVANCONTROLADDR (loopback unless set)
// and KORVANCONTROLPORT, the control thread that receives one request per
// datagram, splits it at the 0x01 bytes, checks the sender against the control
// access file, runs the handler from the command table and answers the sender
// with one datagram. Only the control thread runs here, so its buffers need no
// lock.
#include "server/control/control.h"
#include "server/conn/access.h"
#include "server/cfg.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"
#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct control_command {
    int letter;              // command letter, compared exactly
    control_handler handler;
};

// Rows are searched from the last to the first; every letter occurs once.
// Each handler checks the arguments it uses and refuses with its own reply.
static const control_command control_commands[] = {
    {'a', ctrl_add_history},
    {'D', ctrl_allow},
    {'b', ctrl_not_implemented},
    {'c', ctrl_cancel},
    {'u', ctrl_change_group},
    {'d', ctrl_not_implemented},
    {'e', ctrl_drop_site},
    {'f', ctrl_flush_site},
    {'g', ctrl_checkpoint},
    {'F', ctrl_enter_flushed},
    {'h', ctrl_go},
    {'i', ctrl_not_implemented},
    {'s', ctrl_mode_status},
    {'j', ctrl_not_implemented},
    {'k', ctrl_newgroup},
    {'l', ctrl_set_parameter},
    {'m', ctrl_pause},
    {'v', ctrl_not_implemented},
    {'t', ctrl_not_implemented},
    {'C', ctrl_reject},
    {'o', ctrl_not_implemented},
    {'n', ctrl_not_implemented},
    {'z', ctrl_not_implemented},
    {'p', ctrl_rmgroup},
    {'A', ctrl_not_implemented},
    {'q', ctrl_shutdown},
    {'r', ctrl_throttle},
    {'w', ctrl_not_implemented},
    {'x', ctrl_abort},
    {'Y', ctrl_oversync_mode},
    {'H', ctrl_host_entry},
    {'U', ctrl_user_entry},
    {'R', ctrl_resources},
    {'E', ctrl_kick},
    {'G', ctrl_group_entry},
    {'S', ctrl_connection_status},
};
constexpr int CONTROL_ROWS = (int)(sizeof control_commands / sizeof control_commands[0]);
static_assert(CONTROL_ROWS == 36);

static std::atomic<int> bound_port{0};
static std::atomic<uint32_t> bound_addr{0};   // network order

int control_bound_port() { return bound_port.load(); }

static const control_command *find_command(int letter)
{
    for (int i = CONTROL_ROWS - 1; i >= 0; i--)
        if (control_commands[i].letter == letter)
            return &control_commands[i];
    return nullptr;
}

static bool letter_allowed(const char *letters, int letter)
{
    return letters[0] == '*' || (letter != 0 && strchr(letters, letter) != nullptr);
}

// The request being handled, for an answer given before its handler ends.
static struct {
    std::string *reply;
    const struct sockaddr_in *peer;
    int sock;
    bool given;
} early;

// A handler runs only while the channel is open; the main thread's end waits
// for the one that runs (seq_cst: either it sees the handler, or the handler
// sees the channel closed).
static std::atomic<bool> channel_closed{false};
static std::atomic<bool> handler_running{false};

void ctrl_step_out() { handler_running = false; }

void close_control_channel()
{
    channel_closed = true;
    while (handler_running.load())
        ms_sleep(10);
}

void ctrl_accept_now()
{
    if (early.given || !early.reply)
        return;
    early.given = true;
    *early.reply = "0 OK";
    if (early.sock >= 0)
        sendto(early.sock, early.reply->data(), early.reply->size(), 0,
               (const struct sockaddr *)early.peer, sizeof *early.peer);
}

bool handle_request(char *buf, int len, const struct sockaddr_in *peer, std::string *reply,
                    bool *refused, int reply_sock)
{
    *refused = false;
    if (len < 1)
        return false;
    buf[len] = '\0';
    if (!*buf)
        return false;

    // Fields in place; one more slot than allowed shows a request that has too many.
    char *fields[CTRL_MAX_FIELDS + 1];
    int nfields = 1;
    fields[0] = buf;
    for (char *p = buf; *p; p++) {
        if (*p != '\x01')
            continue;
        *p = '\0';
        if (nfields <= CTRL_MAX_FIELDS)
            fields[nfields] = p + 1;
        nfields++;
    }
    if (nfields < 2)
        return false;

    const control_command *cmd = find_command((unsigned char)fields[1][0]);
    if (!cmd || fields[1][0] == '\0') {
        ctrl_refusal_log(LOG_ERR, "Got unknown command");
        *reply = "1 Bad command";
        return true;
    }

    char letters[CTRL_LETTERS_SIZE] = "";
    const std::string path = cfg_text(cfg.KORVANCTRLACCESSFILE);
    if (ctrl_perms(path.c_str(), peer, control_bound_port(), bound_addr.load(), fields[0],
                   letters) != 0 ||
        !letter_allowed(letters, cmd->letter)) {
        *reply = "1 No permission";
        *refused = true;
        return true;
    }
    if (nfields > CTRL_MAX_FIELDS) {
        *reply = "1 Too many fields";
        return true;
    }

    char *args[CTRL_MAX_FIELDS - 1];
    for (int i = 0; i < CTRL_MAX_FIELDS - 1; i++)
        args[i] = i + 2 < nfields ? fields[i + 2] : nullptr;
    handler_running = true;
    if (channel_closed.load()) {
        handler_running = false;
        *reply = "1 Server going down";
        return true;
    }
    early = {reply, peer, reply_sock, false};
    const char *text = cmd->handler(args, fields[0]);
    handler_running = false;
    bool given = early.given;
    early = {nullptr, nullptr, -1, false};
    if (given)
        return reply_sock < 0;
    *reply = text ? text : "0 OK";
    return true;
}

// The port of a service name or number for UDP; fallback when it names none,
// -1 when the number is out of range.
static int control_port(const char *service, int fallback)
{
    if (service && *service) {
        char *end;
        long v = strtol(service, &end, 10);
        if (*end == '\0')
            return v >= 0 && v <= 65535 ? (int)v : -1;
        struct servent se, *res = nullptr;
        char tmp[1024];
        if (getservbyname_r(service, "udp", &se, tmp, sizeof tmp, &res) == 0 && res)
            return ntohs((uint16_t)res->s_port);
    }
    return fallback;
}

// The bound datagram socket, or -1 after logging why. address is a dotted
// IPv4 address; empty means the loopback address.
static int control_open(const char *service, const char *address)
{
    int port = control_port(service, 119);
    if (port < 0) {
        ksyslog(LOG_ERR, "Bad control port %s", service);
        return -1;
    }
    struct in_addr bind_addr;
    bind_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (address && *address && inet_pton(AF_INET, address, &bind_addr) != 1) {
        ksyslog(LOG_ERR, "Bad control address %s", address);
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ksyslog(LOG_ERR, "Control channel socket: %s", strerror(errno));
        return -1;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = bind_addr;
    sa.sin_port = htons((uint16_t)port);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        ksyslog(LOG_ERR, "Control port %d cannot be bound: %s", port, strerror(errno));
        close(s);
        return -1;
    }
    socklen_t len = sizeof sa;
    if (getsockname(s, (struct sockaddr *)&sa, &len) == 0) {
        bound_port = ntohs(sa.sin_port);
        bound_addr = sa.sin_addr.s_addr;
    }
    return s;
}

// True when a sender on this machine can meet the host pattern: its dotted
// loopback address or one of this machine's names.
static bool local_sender_pattern(const std::string &pattern, const std::vector<std::string> &names)
{
    if (pattern.compare(0, 4, "127.") == 0)
        return true;
    for (const std::string &name : names)
        if (wildmat(name.c_str(), pattern.c_str()))
            return true;
    return false;
}

// This machine's names and addresses as a loopback sender is known by; with
// lookups, also the names that the loopback addresses resolve to.
static std::vector<std::string> local_sender_names(bool lookups)
{
    std::vector<std::string> names = {"127.0.0.1", "127.0.1.1", "localhost",
                                      cfg_text(cfg.KORVANHOSTNAME)};
    char name[HOSTNAME_SIZE];
    if (gethostname(name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        names.push_back(name);
    }
    for (const char *dotted : {"127.0.0.1", "127.0.1.1"}) {
        struct in_addr a;
        if (lookups && inet_pton(AF_INET, dotted, &a) == 1 &&
            SoLookupHostName(a.s_addr, name, sizeof name, NAME_LOOKUP_MS) == 0)
            names.push_back(name);
    }
    return names;
}

// The patterns among rules that no sender on this machine meets, each once,
// joined by ", ".
static std::string remote_patterns(const std::vector<std::string> &rules,
                                   const std::vector<std::string> &names)
{
    std::string remote;
    for (const std::string &pattern : rules)
        if (!local_sender_pattern(pattern, names) &&
            (" " + remote + ",").find(" " + pattern + ",") == std::string::npos)
            remote += (remote.empty() ? "" : ", ") + pattern;
    return remote;
}

// A channel bound to a loopback address hears only this machine: rules of the
// control access file for other hosts are named at start-up, with the
// setting that opens the channel. Names are looked up only when a rule is
// left that the plain names do not meet.
static void warn_unreachable_rules(uint32_t addr)
{
    if (!addr_is_local(addr))
        return;
    std::string path = cfg_text(cfg.KORVANCTRLACCESSFILE);
    std::vector<std::string> rules = ctrl_rule_hosts(path.c_str());
    std::string remote = remote_patterns(rules, local_sender_names(false));
    if (!remote.empty())
        remote = remote_patterns(rules, local_sender_names(true));
    if (remote.empty())
        return;
    char dotted[16];
    format_addr(addr, dotted);
    ksyslog(LOG_WARNING,
            "%s: rules for %s cannot be reached: the control channel listens on %s only; "
            "KORVANCONTROLADDR opens it to other hosts",
            path.c_str(), remote.c_str(), dotted);
}

static int control_sock = -1;

int open_control_channel()
{
    if (control_sock >= 0)
        return 0;
    control_sock = control_open(cfg_text(cfg.KORVANCONTROLPORT).c_str(),
                                cfg_text(cfg.KORVANCONTROLADDR).c_str());
    if (control_sock < 0)
        return -1;
    char dotted[16];
    format_addr(bound_addr.load(), dotted);
    ksyslog(LOG_INFO, "Listening on %s:%d for the control channel (UDP)", dotted,
            bound_port.load());
    std::string letters;
    for (const control_command &row : control_commands)
        letters += (char)row.letter;
    set_ctrl_command_letters(letters.c_str());
    warn_unreachable_rules(bound_addr.load());
    return 0;
}

void receive_cmd(void *)
{
    if (open_control_channel() != 0) {
        control_exit(3);
        return;
    }
    int sock = control_sock;
    std::vector<char> buf(DATAGRAM_SIZE + 1);
    std::string reply;
    for (;;) {
        struct sockaddr_in peer = {};
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(sock, buf.data(), DATAGRAM_SIZE, MSG_TRUNC, (struct sockaddr *)&peer,
                             &plen);
        if (n < 1) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ksyslog(LOG_ERR, "recvfrom failed");
                ms_sleep(100);   // a lasting fault must not spin
            }
            continue;
        }
        bool refused = false;   // answered at once: a refusal never delays the next sender
        bool answer;
        if (n > DATAGRAM_SIZE) {
            // Cut by the buffer: acting on the front part would act on a different request.
            answer = true;
            reply = "1 Request too long";
        } else {
            answer = handle_request(buf.data(), (int)n, &peer, &reply, &refused, sock);
        }
        if (answer)
            sendto(sock, reply.data(), reply.size(), 0, (struct sockaddr *)&peer, plen);
    }
}
