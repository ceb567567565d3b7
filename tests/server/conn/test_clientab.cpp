// Tests of the client table: admission limits and the welcome line, host entry
// sharing and the per-host summary, user logins, kicks, retirement of the
// table, and the free-space probe. Clients are socketpairs on 127.0.0.x.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/modes.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// Host entries of earlier tests may still wait out their delay: search them all.
static bool host_listed(const char *name)
{
    for (int i = 0;; i++) {
        std::string entry;
        if (get_hostentry(i, &entry) != 0)
            return false;
        if (entry == name)
            return true;
    }
}

static uint32_t local(int last)
{
    return htonl(0x7f000000u | (uint32_t)last);
}

// One end of a socketpair handed to create_client; the test reads the other.
struct Peer {
    int fds[2] = {-1, -1};
    client_entry *c = nullptr;
    Peer(const char *host, uint32_t addr)
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        c = create_client(fds[0], host, addr);
        SoStreamFlush(fds[0]);
    }
    std::string reply()
    {
        char buf[512];
        ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    void leave()
    {
        if (c) {
            EXPECT_EQ(destroy_client(c), 0);
        }
        c = nullptr;
    }
    ~Peer()
    {
        leave();
        SoStreamClose(fds[0]);
        close(fds[1]);
    }
};

class ClientTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        SoInitialize();
        init_cfg();
        cfg_set_text(runtime_text::KORVANHOSTACCESSFILE, "");
        cfg_set_text(cfg.KORVANWELCOME, "test server");
        cfg_set_text(cfg.KORVANNEWSDIR, dir.path.c_str());
        servermode = MODE_RUNNING;
        ASSERT_EQ(init_clientab(), 0);
        set_linger_ms(60000);
        logged.clear();
    }
    void TearDown() override
    {
        release_thread_number();
    }
    TempDir dir;
    LogCapture logged;
};

TEST_F(ClientTable, WelcomeOffersPostingOnlyWhileRunning)
{
    struct { int mode; const char *line; } cases[] = {
        {MODE_RUNNING, "200 test server (posting ok).\r\n"},
        {MODE_FLUSHED, "201 test server (no posting).\r\n"},
        {MODE_PAUSED, "201 test server (no posting).\r\n"},
    };
    for (auto &k : cases) {
        servermode = k.mode;
        Peer p("a.example", local(1));
        ASSERT_NE(p.c, nullptr);
        EXPECT_EQ(p.reply(), k.line);
    }
    servermode = MODE_RUNNING;
}

TEST_F(ClientTable, LimitsRefuseWith400)
{
    acquire_thread_number();    // this thread is connection thread 1
    struct { std::atomic<int32_t> *limit; int value; const char *reply, *log; } cases[] = {
        {&cfg.max_threads, 1, "400 Too many processes. Try later.\r\n", "Too many threads (1), reject b.example"},
        {&cfg.max_connections, 1, "400 Too many connections. Try later.\r\n", "Too many connections (1), reject b.example"},
        {&cfg.max_load, 10, "400 System overloaded. Try later.\r\n", "System overload ("},
        {&cfg.min_disk_mb, 2000000000, "400 System overloaded. Try later.\r\n", "Disk space low ("},
        {&cfg.min_core_mb, 2000000000, "400 System overloaded. Try later.\r\n", "Memory low ("},
    };
    cfg.max_threads = 0;
    cfg.max_connections = 0;
    Peer first("a.example", local(1));   // admitted before any limit is set
    ASSERT_NE(first.c, nullptr);
    set_load_average(31 + 50);           // the meter shows a load of 50
    for (auto &k : cases) {
        *k.limit = k.value;
        Peer p("b.example", local(2));
        EXPECT_EQ(p.c, nullptr) << k.log;
        EXPECT_EQ(p.reply(), k.reply);
        EXPECT_EQ(logged.count(k.log), 1);
        *k.limit = 0;
    }
    EXPECT_EQ(client_count(), 1);
    set_load_average(31);
}

// A load limit above the figure lets the connection in; the figure is the
// meter's average less the 31 it keeps while nothing is late.
TEST_F(ClientTable, LoadBelowItsLimitIsAdmitted)
{
    cfg.max_threads = 0;
    cfg.max_connections = 0;
    set_load_average(31 + 5);
    EXPECT_GE(system_load(), 4);             // the meter may have ticked once
    EXPECT_LE(system_load(), 5);
    cfg.max_load = 100;
    Peer p("l.example", local(3));
    EXPECT_NE(p.c, nullptr);
    cfg.max_load = 0;
    set_load_average(31);
}

TEST(LoadMeter, AverageFollowsHowLateTheMeterWakes)
{
    struct { uint32_t avg; unsigned long elapsed; uint32_t next; } cases[] = {
        {31, 1000, 31},                    // idle stays idle: a figure of 0
        {31, 400, 31},                     // an early wake counts as on time
        {31, 1000 + 3200, 131},            // 3.2 s late adds 100
        {131, 1000, 127},                  // on time again: a 32nd decays
        {3200, 1000, 3100},
        {0, 1031, 0},                      // less than 32 ms late adds nothing
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.avg) + " after " + std::to_string(c.elapsed) + " ms");
        EXPECT_EQ(load_step(c.avg, c.elapsed), c.next);
    }
}

TEST_F(ClientTable, RemoteHostRefusedWithoutAccessFile)
{
    Peer p("far.example", htonl(0x0a000001u));
    EXPECT_EQ(p.c, nullptr);
    EXPECT_EQ(p.reply(), "502 NNTP server can't talk to you. Goodbye.\r\n");
    EXPECT_EQ(logged.count("far.example: *!*!* ILLEGAL ACCESS *!*!*"), 1);
}

TEST_F(ClientTable, HostEntryIsSharedAndSummarisedOnce)
{
    set_linger_ms(200);
    {
        Peer a("h.example", local(5));
        Peer b("other-name", local(5));       // same address: same host entry
        ASSERT_NE(a.c, nullptr);
        ASSERT_NE(b.c, nullptr);
        EXPECT_STREQ(b.c->host, "h.example");
        EXPECT_EQ(logged.count("h.example (127.0.0.5) connected"), 1);
        EXPECT_TRUE(host_listed("h.example"));
        EXPECT_FALSE(host_listed("other-name"));
        a.c->articles_sent = 3;
        b.c->groups_selected = 2;
        b.c->busy_ms = 2500;
    }
    for (int i = 0; i < 100 && logged.count("times user") == 0; i++)
        ms_sleep(50);
    EXPECT_EQ(logged.count("h.example exit articles 3 groups 2"), 1);
    EXPECT_EQ(logged.count("h.example times user 2.000 system 0.000 elapsed"), 1);
    EXPECT_EQ(logged.count("posts received"), 0);
    EXPECT_EQ(logged.count("closed seconds"), 0);
    EXPECT_FALSE(host_listed("h.example"));   // removed after its summary
}

TEST_F(ClientTable, LoginsShareOneUserEntry)
{
    Peer a("u.example", local(6));
    Peer b("u.example", local(6));
    for (Peer *p : {&a, &b}) {
        set_client_user(p->c, "joe");
        p->c->logged_in = add_userentry(p->c->addr, p->c->host, "joe") == 0;
    }
    EXPECT_EQ(logged.count("joe@u.example logged in"), 1);
    std::string entry = "unchanged";
    EXPECT_EQ(get_userentry(0, &entry), 0);
    EXPECT_EQ(entry, "joe@u.example");
    EXPECT_EQ(get_userentry(1, &entry), -1);   // one entry for both logins
    EXPECT_EQ(entry, "joe@u.example");
    a.leave();
    EXPECT_EQ(logged.count("logged out"), 0);
    b.leave();
    EXPECT_EQ(logged.count("joe@u.example logged out"), 1);
}

TEST_F(ClientTable, KickMatchesHostAndUserExactly)
{
    Peer joe("k.example", local(7));
    Peer ann("k.example", local(7));
    Peer other("m.example", local(8));
    set_client_user(joe.c, "joe");
    set_client_user(ann.c, "ann");
    struct { const char *text; int rc; bool joe, ann, other; } cases[] = {
        {"K.EXAMPLE", -1, false, false, false},     // case counts
        {"nobody@k.example", -1, false, false, false},
        {"joe@k.example", 0, true, false, false},
        {"k.example", 0, true, true, false},
    };
    for (auto &k : cases) {
        std::string text = k.text;
        EXPECT_EQ(kick_entries(text.data()), k.rc) << k.text;
        EXPECT_EQ(joe.c->kicked.load() != 0, k.joe) << k.text;
        EXPECT_EQ(ann.c->kicked.load() != 0, k.ann) << k.text;
        EXPECT_EQ(other.c->kicked.load() != 0, k.other) << k.text;
    }
}

TEST_F(ClientTable, UserWithoutLoginLeavesCleanly)
{
    // AUTHINFO USER without a good PASS: a name but no user entry.
    Peer p("n.example", local(9));
    set_client_user(p.c, "abcdefghijkl");
    char user[CLIENT_USER_SIZE];
    get_client_user(p.c, user);
    EXPECT_STREQ(user, "abcdefgh");
    p.leave();
    EXPECT_EQ(logged.count("Internal garbage"), 0);
    EXPECT_EQ(client_count(), 0);
}

TEST_F(ClientTable, RetiredTableRefusesEverything)
{
    acquire_thread_number();
    Peer p("r.example", local(10));
    ASSERT_NE(p.c, nullptr);
    EXPECT_EQ(find_client(current_thread_number()), p.c);
    EXPECT_EQ(exit_clientab(), 0);
    EXPECT_EQ(find_client(current_thread_number()), nullptr);
    Peer late("r.example", local(10));
    EXPECT_EQ(late.c, nullptr);
    EXPECT_EQ(late.reply(), "400 System overloaded. Try later.\r\n");
    EXPECT_EQ(destroy_client(p.c), -1);   // stays; the process ends with it
    p.c = nullptr;
}

TEST(FreeSpace, MissingPathIsMeasuredOnItsParent)
{
    TempDir dir;
    long here = mbytes_avail(dir.path.c_str());
    ASSERT_GE(here, 0);
    long missing = mbytes_avail((dir / "no/such/dir").c_str());
    EXPECT_GE(missing, 0);
    EXPECT_LT(labs(missing - here), 64);     // same file system
    EXPECT_GE(mbytes_avail(nullptr), 0);
}

TEST(ThreadNumbers, ReusedAfterRelease)
{
    unsigned a = acquire_thread_number();
    release_thread_number();
    unsigned b = acquire_thread_number();
    EXPECT_EQ(a, b);
    EXPECT_GE(b, 1u);
    release_thread_number();
}
