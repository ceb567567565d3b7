// Server modes: the mode words, the two reason texts, the grab handshake and
// the orderly end's throttle and wake-up. The words are atomics; the reasons
// are std::strings replaced and copied under reason_lock. The control channel
// changes them (its handlers are in server/control/ctlmodes.cpp), and the
// main thread at the orderly end; every other thread only reads them.
#include "server/modes.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include <mutex>
#include <unistd.h>

std::atomic<int> servermode{MODE_RUNNING};
std::atomic<int> server_paused{0};
std::atomic<int> in_command{0};
std::atomic<int> downshut{0};

static std::mutex reason_lock;
static bool modereason_set, reject_set;
static std::string modereason_value, reject_value;

static std::atomic<int> shutdown_claimed{0};
static std::atomic<void (*)(run_end, bool)> store_unwinding{nullptr};
static std::atomic<long> tick_ms{1000};
static std::atomic<void (*)()> shutdown_wake{nullptr};
static void (*exit_fn)(int) = _exit;

void set_control_tick_ms(long ms) { tick_ms = ms > 0 ? ms : 1; }
void set_control_exit(void (*fn)(int code)) { exit_fn = fn ? fn : _exit; }

void control_wait(int steps) { ms_sleep(tick_ms.load() * steps); }
void control_exit(int code) { exit_fn(code); }

// --- Counting of the connection threads -------------------------------------

void in_command_up()
{
    in_command.fetch_add(1);
}

void in_command_down()
{
    int n = in_command.load();
    while (n > 0 && !in_command.compare_exchange_weak(n, n - 1)) {
    }
}

int claim_shutdown()
{
    int expected = 0;
    return shutdown_claimed.compare_exchange_strong(expected, 1) ? 1 : 0;
}

void set_store_unwinding(void (*unwind)(run_end how, bool history_open))
{
    store_unwinding = unwind;
}

int close_stores(run_end how, bool history_open)
{
    if (!claim_shutdown())
        return 0;
    if (void (*unwind)(run_end, bool) = store_unwinding.load())
        unwind(how, history_open);
    return 1;
}

// --- Reasons ----------------------------------------------------------------

static void set_text(bool *flag, std::string *value, const char *text)
{
    std::lock_guard<std::mutex> g(reason_lock);
    *flag = text != nullptr;
    value->assign(text ? text : "");
}

static bool get_text(const bool *flag, const std::string *value, std::string *out)
{
    std::lock_guard<std::mutex> g(reason_lock);
    if (out)
        *out = *flag ? *value : std::string();
    return *flag;
}

void set_modereason(const char *text) { set_text(&modereason_set, &modereason_value, text); }
bool get_modereason(std::string *out) { return get_text(&modereason_set, &modereason_value, out); }
void set_reject_reason(const char *text) { set_text(&reject_set, &reject_value, text); }
bool get_reject_reason(std::string *out) { return get_text(&reject_set, &reject_value, out); }

std::string modereason_text()
{
    std::string s;
    get_modereason(&s);
    return s;
}

// --- Grab handshake -----------------------------------------------------------

// Waits while busy() holds, at most steps of the one-second step, looking
// again every 10 ms (each step when that is shorter): a wait ends as soon as
// its cause does, and never lasts longer than the steps.
template <typename F> static void wait_steps_while(int steps, F busy)
{
    const long slice = tick_ms.load() < 10 ? tick_ms.load() : 10;
    for (long left = steps * tick_ms.load(); left > 0 && busy(); left -= slice)
        ms_sleep(slice);
}

static void grab_handshake()
{
    if (server_paused.load()) {
        wait_steps_while(15, [] { return server_paused.load() != 0; });
        if (server_paused.load())
            ksyslog(LOG_ERR, "Grabbing server by brute force");
    }
    server_paused = 1;
    wait_steps_while(30, [] {
        server_paused = 1;
        return in_command.load() > 0;
    });
    int left = in_command.load();
    if (left > 0) {
        ksyslog(LOG_ERR, "%d client%s left in current mode", left, left == 1 ? "" : "s");
        in_command = 0;
    }
}

server_grab::server_grab() { grab_handshake(); }
server_grab::~server_grab() { server_paused = 0; }

void hold_server() { grab_handshake(); }

// --- The orderly end ------------------------------------------------------------

void enter_shutdown(const char *reason)
{
    ksyslog(LOG_NOTICE, "Server going down, %s", reason);
    server_grab grab;
    set_modereason(reason);
    servermode = MODE_THROTTLED;
}

void set_shutdown_wake(void (*wake)()) { shutdown_wake = wake; }

void request_shutdown()
{
    downshut = 1;
    if (void (*wake)() = shutdown_wake.load())
        wake();
}
