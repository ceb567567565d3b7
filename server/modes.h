// Server modes: the mode word and its reason, the connection refusal reason,
// the grab flag, the count of threads inside a command and the shutdown flag.
// The words are atomics read without a lock; the two reason texts are
// replaced whole under modes.cpp's own lock and read as copies, so no reader
// ever sees a freed text. Written by the control channel (and by the main
// thread when a stop signal ends the run), read by every thread.
#pragma once
#include <atomic>
#include <string>

enum server_mode { MODE_RUNNING = 0, MODE_FLUSHED = 1, MODE_PAUSED = 2, MODE_THROTTLED = 3 };

extern std::atomic<int> servermode;      // server_mode value; starts 0 (running)
extern std::atomic<int> server_paused;   // 1 while the control thread has grabbed the server
extern std::atomic<int> in_command;      // connection threads executing a command; never below 0
extern std::atomic<int> downshut;        // 1: the main thread shuts the server down

// in_command is changed only through these: up always, down only while above 0
// (the control channel may have reset it to 0 meanwhile). A connection thread
// counts itself through its command_turn (server/conn/commands.h).
void in_command_up();
void in_command_down();

// The reason of the current mode (none while running) and the refusal reason
// for new connections. Setting nullptr clears; getters copy under the lock and
// say whether a reason is set.
void set_modereason(const char *text);
bool get_modereason(std::string *out);
std::string modereason_text();           // "" when none
void set_reject_reason(const char *text);
bool get_reject_reason(std::string *out);

// The stores are closed once per process: the first caller of
// claim_shutdown gets 1 and closes them, every later caller gets 0.
int claim_shutdown();

// How the run ends, for the one unwinding of the start-up steps, which the
// start-up (server/main.cpp) registers before its first step.
enum run_end {
    END_ORDERLY,     // downshut, or a failed start-up: every step done is undone
    END_SIGNAL,      // a termination signal on the main thread: what can be saved
    END_FALLBACK,    // the shut-down command's own end: history and active file
};
void set_store_unwinding(void (*unwind)(run_end how, bool history_open));
// Claims the stores and, when this caller got them, has the registered
// unwinding go back over the start-up steps done for how (history_open: the
// shut-down command came from a mode that had the history open): 1 then; 0
// when another caller had claimed them, which closes them and ends the process.
int close_stores(run_end how, bool history_open = true);

// The grab for one scope of a control handler, the only way to grab the
// server. Made, it runs the grab handshake: waits for a previous grab to end
// (15 s at most), sets server_paused, waits for in_command to reach 0 (30 s at
// most, then logs and resets it). Ended, on every path (refusals included),
// it releases the server: server_paused is cleared.
struct server_grab {
    server_grab();
    ~server_grab();
    server_grab(const server_grab &) = delete;
    server_grab &operator=(const server_grab &) = delete;
};

// The orderly end, whoever asks for it (the shut-down command, a stop
// signal): enter_shutdown logs "Server going down, REASON", grabs the server,
// throttles it with the reason and releases it, so that a client is answered
// 400 with the reason at its next command. request_shutdown then sets
// downshut and wakes the main thread through the function that the start-up
// registered (none: the main thread sees the flag at its next look).
void enter_shutdown(const char *reason);
void request_shutdown();
void set_shutdown_wake(void (*wake)());
// The grab of the orderly end, never released: once it returns no connection
// thread is inside a command, and none starts or resumes one, so the stores
// close under nobody. A command about to start in the throttled server is
// still answered 400 (it touches no store).
void hold_server();

// Within the control channel: waits n steps; ends the process with code.
void control_wait(int steps);
void control_exit(int code);
