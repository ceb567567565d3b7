// NNTP command table and handlers: one row per command (name, word counts,
// permission and authentication demands, handler, usage text), put together
// at start-up from the rows each command family exports, the connection
// thread that reads and dispatches lines, and its turn in in_command around
// each command. Handlers run on the connection's own thread; each sends its
// own replies. The table is written only before the first connection thread.
#pragma once
#include "server/conn/clientab.h"
#include "support/sostream.h"
#include <span>
#include <string_view>


// A handler gets the connection, the word count and the word vector (the
// first word is the command in capitals, the vector ends with nullptr).
typedef void (*command_handler)(client_entry *c, int argc, char **argv);

// What a command demands of the connection before its handler runs, checked
// in this order after the word count.
enum command_demand : unsigned {
    NEEDS_READ = 1u << 0,   // 502 unless can_read
    NEEDS_XFER = 1u << 1,   // 502 unless can_xfer
    NEEDS_POST = 1u << 2,   // 440 unless can_post
    POST_AUTH = 1u << 3,    // 480 while post_needs_auth
    READ_AUTH = 1u << 4,    // 480 while read_needs_auth
};

struct command_entry {
    const char *name;       // command word in capitals
    int min_args;           // least words, command included
    int max_args;           // most words; 99 for no practical bound
    unsigned demands;       // command_demand bits
    command_handler handler;
    const char *usage;      // appended to the word in 501 and HELP; "" or begins with a blank
};

// The rows of one command family, exported by the file of its handlers
// (which keeps them static) and added to the table by the program's start-up.
using command_rows = std::span<const command_entry>;

// Adds a family's rows to the table, which keeps its rows in name order (the
// HELP order), whatever the order the families come in. Start-up only,
// before the first connection thread. 0, or -1 (nothing added) when a word
// of the rows is in the table already or comes twice.
int add_commands(command_rows rows);
// The table in HELP order, and its number of rows (26 once every family is in).
const command_entry *get_command_table(int *rows);

// A handler's refusal of what the client asked: sends "code reply" with CR
// LF and, under debug letter c, logs fmt at level. Returns -1, what a step
// that refused gives its caller.
int refuse_command(const client_entry *c, int code, std::string_view reply, int level,
                   const char *fmt, ...) __attribute__((format(printf, 5, 6)));

// AUTHINFO (cmd_authinfo.cpp), the family of the connection's own rights.
extern const command_rows authinfo_commands;

// The connection thread: accepts one connection, starts its successor, has
// the connection refused or admitted and serves the client. arg points to the
// listening socket (an int that lives as long as the server). A connection
// for which no successor can be started is refused with 400, and the thread
// goes on accepting in its place: the relay ends only at shutdown.
void ClientThread(void *arg);
constexpr size_t CLIENT_THREAD_STACK = 256 * 1024;
// Starts a connection thread (the first of the relay): 0, or -1 when none
// could be had (logged at most once a minute; the caller tries again).
int start_acceptor(void *listen_arg);
// Connection threads that wait for their client's next command line, or
// at a command's start while the server is paused or grabbed: those the
// orderly end waits for once it has made their reads end (shut_client_reads,
// server/conn/clientab.h). A thread whose read ends in the throttled server
// answers 400 with the reason before it closes.
int connections_to_leave();

// A connection thread's turn in in_command, held for the scope of one
// command (and from the admission to the first read). Taking it waits in
// 100 ms steps while the server is paused or grabbed (a kick of the client
// ends the wait; the waiting is logged about once a minute), then counts the
// thread in; wait false counts in at once. Leaving the scope counts it out,
// on every path. While a send in the turn waits for a slow reader the thread
// is out of the count (the send changes no store, so a grab need not wait for
// it), and it takes the turn again, waiting out a pause, before it goes on.
class command_turn {
public:
    explicit command_turn(client_entry *c, bool wait = true);
    ~command_turn();
    command_turn(const command_turn &) = delete;
    command_turn &operator=(const command_turn &) = delete;
    void send_blocked();        // the send-wait hooks' work (connection_send_wait)
    void send_resumed();

private:
    void count_in();
    void count_out();
    void wait_and_count_in(bool starting);
    client_entry *client;
    command_turn *outer;        // the thread's turn before this one, if any
    bool counted = false;
    bool out_for_send = false;
};

// A connection thread's send-wait hooks (ClientThread sets them): a send may
// go read_timeout seconds without progress, and the thread's command_turn
// steps out of in_command while it waits.
extern const SoSendWait connection_send_wait;

// While one lives, the thread's reads step out of in_command as its sends do
// when they must wait for the peer: an article or batch that stops coming
// holds no grab. Around the reading of an article or batch, not of commands
// (between commands the thread holds no turn anyway).
struct input_steps_out {
    input_steps_out() { SoStreamSetRecvWait(&connection_send_wait); }
    ~input_steps_out() { SoStreamSetRecvWait(nullptr); }
    input_steps_out(const input_steps_out &) = delete;
    input_steps_out &operator=(const input_steps_out &) = delete;
};

// Dispatches one command line of an admitted client (words already split and
// the first upper-cased): 0 to read on, -1 when a reply could not be sent.
int dispatch_command(client_entry *c, int argc, char **argv);
