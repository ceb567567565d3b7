// Control commands of the server modes: flushed, paused, throttled and back to
// running, shut down and abort, the mode status, and refusing or allowing new
// connections. Each runs on the control thread, inside the grab where it
// changes what connection threads may be using.
#include "newsdb/active.h"
#include "newsdb/history.h"
#include "server/cfg.h"
#include "server/control/control.h"
#include "server/modes.h"
#include "support/platform.h"
#include <stdio.h>
#include <string.h>
#include <strings.h>

// The reason argument: a refusal text when it is missing, empty, longer than a
// reply can carry, or holds a control character (it goes out in reply lines).
static const char *bad_reason(char **args)
{
    const char *r = args ? args[0] : nullptr;
    if (!r || !*r)
        return "1 Missing reason";
    if (strlen(r) > (size_t)CTRL_REASON_MAX)
        return "1 Reason too long";
    for (const unsigned char *p = (const unsigned char *)r; *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return "1 Bad character in reason";
    return nullptr;
}

static bool reason_matches(const char *given)
{
    std::string cur;
    return get_modereason(&cur) && strcasecmp(cur.c_str(), given) == 0;
}

static const char *already(int mode)
{
    switch (mode) {
    case MODE_FLUSHED: return "1 Already flushed";
    case MODE_PAUSED: return "1 Already paused";
    case MODE_THROTTLED: return "1 Already throttled";
    default: return "1 Already running";
    }
}

static void save_active_file() { save_active(cfg.KORVANACTIVEFILE, 0); }

const char *ctrl_enter_flushed(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    int mode = servermode.load();
    if (mode != MODE_RUNNING)
        return already(mode);
    server_grab grab;
    set_modereason(args[0]);
    servermode = MODE_FLUSHED;
    ksyslog(LOG_NOTICE, "%s, flushing server", args[0]);
    reopen_history(cfg.KORVANHISTORY, 1);
    save_active_file();
    return nullptr;
}

const char *ctrl_pause(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    int mode = servermode.load();
    if (mode != MODE_RUNNING && mode != MODE_FLUSHED)
        return already(mode);
    server_grab grab;
    if (mode == MODE_FLUSHED) {
        if (!reason_matches(args[0]))
            return "1 Wrong reason";
    } else {
        set_modereason(args[0]);
    }
    servermode = MODE_PAUSED;
    ksyslog(LOG_NOTICE, "%s, pausing server", modereason_text().c_str());
    exit_history();
    if (mode == MODE_RUNNING)
        save_active_file();
    return nullptr;
}

const char *ctrl_throttle(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    int mode = servermode.load();
    if (mode == MODE_THROTTLED)
        return already(mode);
    if (mode != MODE_RUNNING && !reason_matches(args[0]))
        return "1 Wrong reason";
    server_grab grab;
    set_modereason(args[0]);
    servermode = MODE_THROTTLED;
    if (mode != MODE_PAUSED)   // paused has closed it already
        exit_history();
    ksyslog(LOG_NOTICE, "Server throttled");
    return nullptr;
}

const char *ctrl_go(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    int mode = servermode.load();
    if (mode == MODE_RUNNING)
        return already(mode);
    {
        server_grab grab;
        ksyslog(LOG_DEBUG, "Restart from %s",
                mode == MODE_FLUSHED ? "flushed" : mode == MODE_PAUSED ? "paused" : "throttled");
        if (!reason_matches(args[0]))
            return "1 Wrong reason";
        if (mode == MODE_FLUSHED)
            reopen_history(cfg.KORVANHISTORY, 0);
        else
            init_history(cfg.KORVANHISTORY, 0);
        load_active(cfg.KORVANACTIVEFILE, cfg.KORVANACTIVETIMES);
        // Running before the reason goes: a reader that still sees the old
        // mode still finds its reason.
        servermode = MODE_RUNNING;
        set_modereason(nullptr);
    }
    ksyslog(LOG_NOTICE, "Server restarted");
    return nullptr;
}

const char *ctrl_shutdown(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    ctrl_accept_now();
    const int mode = servermode.load();
    const bool history_open = mode == MODE_RUNNING || mode == MODE_FLUSHED;
    enter_shutdown(args[0]);
    request_shutdown();
    // The main thread ends the run now: it may close the channel and the
    // stores while this handler waits out its fallback.
    ctrl_step_out();
    control_wait(15);
    // Still here: the main thread did not end the process. Close the stores
    // unless its orderly shutdown already claimed them, and end with 99;
    // should that shutdown hang, the process still ends.
    if (!close_stores(END_FALLBACK, history_open))
        control_wait(15);
    control_exit(99);
    return nullptr;
}

const char *ctrl_abort(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    ctrl_accept_now();
    ksyslog(LOG_NOTICE, "Aborting server, %s", args[0]);
    control_exit(3);
    return nullptr;
}

const char *ctrl_mode_status(char **, const char *)
{
    static char reply[CTRL_REPLY_SIZE];
    static const char *const words[] = {"running", "flushed", "paused", "throttled"};
    int mode = servermode.load();
    if (mode < MODE_RUNNING || mode > MODE_THROTTLED)
        mode = MODE_RUNNING;
    std::string reason;
    if (mode != MODE_RUNNING && get_modereason(&reason))
        snprintf(reply, sizeof reply, "0 Server %s, %s", words[mode], reason.c_str());
    else
        snprintf(reply, sizeof reply, "0 Server %s", words[mode]);
    return reply;
}

const char *ctrl_reject(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    if (get_reject_reason(nullptr))
        return "1 Already rejecting";
    set_reject_reason(args[0]);
    return nullptr;
}

const char *ctrl_allow(char **args, const char *)
{
    if (const char *bad = bad_reason(args))
        return bad;
    std::string cur;
    if (!get_reject_reason(&cur))
        return "1 Already allowed";
    if (cur != args[0])
        return "1 Wrong reason";
    set_reject_reason(nullptr);
    return nullptr;
}

const char *ctrl_connection_status(char **, const char *)
{
    static char reply[CTRL_REPLY_SIZE];
    std::string cur;
    if (!get_reject_reason(&cur))
        return "1 Connections allowed";
    snprintf(reply, sizeof reply, "0 %s", cur.c_str());
    return reply;
}
