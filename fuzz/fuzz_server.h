// Start-up of a whole server inside a fuzz process: settings from the
// environment pointing at the private work directory, the stores opened and
// loaded as the program's start-up does, the client table ready. No control
// thread and no listener: the harness drives what it fuzzes itself.
#pragma once
#include "fuzz/fuzz_util.h"
#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/control/control.h"
#include "server/feeds/feeds.h"
#include "server/services/incoming.h"
#include "server/intake/inspect.h"
#include "server/intake/modmail.h"
#include "support/sostream.h"
#include "support/test_hooks.h"

inline void fuzz_put(const char *rel, const char *text)
{
    fuzz_write(rel, (const uint8_t *)text, strlen(text));
}

// extra_env: NAME=value pairs set before the settings are read (nullptr ends).
inline void fuzz_server_setup(const char *const *extra_env)
{
    fuzz_quiet();
    const std::string &dir = fuzz_workdir();
    if (chdir(dir.c_str()) != 0)
        abort();
    for (const char *const *e = extra_env; e && *e; e += 2)
        setenv(e[0], e[1], 1);
    setenv("KORVANWORKDIR", dir.c_str(), 1);
    setenv("KORVANHOSTNAME", "fuzz.example.org", 1);
    setenv("KORVANSMAILCALL", "cat >/dev/null", 1);
    setenv("KORVANRNEWSCALL", "cat >/dev/null", 1);
    fuzz_put("active", "misc.test 0000000000 0000000001 y\n"
                       "comp.mod 0000000000 0000000001 m\n"
                       "local.no 0000000000 0000000001 n\n"
                       "alias.x 0000000000 0000000001 =misc.test\n"
                       "control 0000000000 0000000001 y\n"
                       "junk 0000000000 0000000001 y\n");
    fuzz_put("newsfeeds", "ME:*::\npeer.example/me:*,!local.*::\nprog:comp.*:Tp:cat >/dev/null\n");
    fuzz_put("mailpaths", "*  %s@moderators.example\n");
    // 127.0.0.2 must log in before reading or posting; every other local peer
    // may do everything.
    fuzz_put("nntp_access", "* b p\n127.0.0.2 B P/local.* misc.*,comp.*,!junk\n");
    fuzz_put("user_access", "joe secret\nann * comp.*/comp.mod\n");
    fuzz_put("ctrl_access", "* * *\n");

    if (SoInitialize() != 0)
        abort();
    init_cfg();
    cfg_set_text(runtime_text::KORVANHOSTACCESSFILE, (dir + "/nntp_access").c_str());
    cfg_set_text(runtime_text::KORVANUSERACCESSFILE, (dir + "/user_access").c_str());
    cfg_set_text(cfg.KORVANCTRLACCESSFILE, (dir + "/ctrl_access").c_str());
    if (validate_cfg() != 0)
        abort();
    cfg.read_timeout = 5;
    set_newsdir(cfg.KORVANNEWSDIR);
    init_artque(cfg.KORVANSPOOLDIR, cfg.KORVANRNEWSCALL);
    read_mailpaths(cfg.KORVANMAILPATHSFILE);
    read_groupdistrib(cfg.KORVANGROUPDISTRIBFILE);
    if (init_groupindex(cfg.KORVANOVERDIR, 0) != 0 ||
        init_overview(cfg.KORVANOVERVIEWFMTFILE, cfg.KORVANHEADERDUMMY, 0) != 0 ||
        init_active(cfg.KORVANNEWSDIR) != 0 || init_history(cfg.KORVANHISTORY, 0) != 0 ||
        load_active(cfg.KORVANACTIVEFILE, cfg.KORVANACTIVETIMES) < 1)
        abort();
    read_newsfeeds(cfg.KORVANNEWSFEEDSFILE);
    if (init_clientab() != 0)
        abort();
    set_linger_ms(0);
    set_control_tick_ms(1);
    set_control_exit([](int) {});
}

// Back to running after an input that paused, throttled or grabbed the server.
inline void fuzz_server_reset()
{
    servermode = MODE_RUNNING;
    server_paused = 0;
    downshut = 0;
    set_modereason(nullptr);
    set_reject_reason(nullptr);
}
