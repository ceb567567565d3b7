// Control channel: the datagram control thread with its command table and
// the handlers of its letters. The mode words it changes are in
// server/modes.h.
#pragma once
#include <string>

#include "server/modes.h"

struct sockaddr_in;

// --- Control channel ---------------------------------------------------------
constexpr int CTRL_MAX_FIELDS = 32;      // fields of one request, user and letter included
constexpr int CTRL_REPLY_SIZE = 128;     // a reply built from data, NUL included
// Longest reason a request may give: the mode status reply must hold it.
constexpr int CTRL_REASON_MAX = CTRL_REPLY_SIZE - (int)sizeof("0 Server throttled, ");

// A handler gets the arguments (fields 2 onward; the array always has
// CTRL_MAX_FIELDS - 1 entries, nullptr for every field the request lacks) and
// the user name (field 0). It returns the reply text, or nullptr for "0 OK".
// Replies built from data live in a buffer of the handler's own, valid until
// it runs again. Handlers run only on the control thread, one at a time.
typedef const char *(*control_handler)(char **args, const char *user);

// Answers the request being handled with "0 OK" at once, before its handler
// goes on: the shut-down and abort commands end the process, and their
// sender learns first that the request was taken. What the handler returns
// afterwards is not sent.
void ctrl_accept_now();

// The control thread runs no handler once the channel is closed: a request
// is then answered "1 Server going down". close_control_channel (the main
// thread's orderly end) waits for a handler that runs to return, or to step
// out: the shut-down command does so once it has told the main thread, and
// only waits afterwards.
void close_control_channel();
void ctrl_step_out();

// The control thread's routine (argument unused); started once at start-up,
// runs for the life of the process. Binds KORVANCONTROLPORT (UDP, fallback
// 119) on the address KORVANCONTROLADDR (dotted IPv4; empty: 127.0.0.1); a
// port that cannot be bound is logged and ends the process with 3.
void receive_cmd(void *arg);

// Binds the control channel's socket (once); receive_cmd serves it. Called
// by the start-up before the thread starts. 0, or -1 after logging why.
int open_control_channel();
// The port the control thread has bound (host order); 0 before it is bound.
int control_bound_port();

// One received request (len bytes in buf, which has room for a NUL after
// them; the text is split in place) from peer. true with the reply in *reply
// when one is to be sent; *refused is set when the sender was refused. A
// refusal is answered at once: the next request never waits for it. A reply
// that ctrl_accept_now gives is sent on reply_sock to peer right away (the
// result is then false); without a socket (-1) it is left in *reply.
bool handle_request(char *buf, int len, const struct sockaddr_in *peer, std::string *reply,
                    bool *refused, int reply_sock = -1);

// Handlers of the mode and refusal letters (server/control/ctlmodes.cpp).
const char *ctrl_enter_flushed(char **args, const char *user);    // F
const char *ctrl_pause(char **args, const char *user);            // m
const char *ctrl_throttle(char **args, const char *user);         // r
const char *ctrl_go(char **args, const char *user);               // h
const char *ctrl_shutdown(char **args, const char *user);         // q ("0 OK" first)
const char *ctrl_abort(char **args, const char *user);            // x ("0 OK" first)
const char *ctrl_mode_status(char **args, const char *user);      // s
const char *ctrl_reject(char **args, const char *user);           // C
const char *ctrl_allow(char **args, const char *user);            // D
const char *ctrl_connection_status(char **args, const char *user);// S

// Handlers of the settings, groups, sites and resources letters (server/control/ctlcmds.cpp).
const char *ctrl_add_history(char **args, const char *user);      // a
const char *ctrl_not_implemented(char **args, const char *user);  // b d i j v t o n z A w
const char *ctrl_cancel(char **args, const char *user);           // c
const char *ctrl_change_group(char **args, const char *user);     // u
const char *ctrl_drop_site(char **args, const char *user);        // e
const char *ctrl_flush_site(char **args, const char *user);       // f
const char *ctrl_checkpoint(char **args, const char *user);       // g
const char *ctrl_newgroup(char **args, const char *user);         // k
const char *ctrl_set_parameter(char **args, const char *user);    // l
const char *ctrl_rmgroup(char **args, const char *user);          // p
const char *ctrl_oversync_mode(char **args, const char *user);    // Y
const char *ctrl_host_entry(char **args, const char *user);       // H
const char *ctrl_user_entry(char **args, const char *user);       // U
const char *ctrl_resources(char **args, const char *user);        // R
const char *ctrl_kick(char **args, const char *user);             // E
const char *ctrl_group_entry(char **args, const char *user);      // G
