// Tests of a connection thread's turn in in_command: a grab waits for a turn
// and holds new ones back until it is released, a kick ends the wait of a
// paused client, a throttled server turns a command away at its start, every
// way out of a turn counts the thread out (never below 0), and a send that
// waits for a slow reader steps out of the count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <optional>
#include <thread>
#include <unistd.h>

#include "server/cfg.h"
#include "server/conn/commands.h"
#include "server/modes.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// Polls until done() holds; false after ten seconds.
template <typename F> static bool eventually(F done)
{
    for (int i = 0; i < 10000; i++) {
        if (done())
            return true;
        ms_sleep(1);
    }
    return done();
}

class Turn : public ::testing::Test {
protected:
    client_entry client{};
    LogCapture logged;
    std::optional<server_grab> grab;     // the control channel's grab, made and ended by the test
    // Grabs that stopped waiting for clients.
    int gave_up() const { return logged.count("left in current mode"); }
    void SetUp() override
    {
        client.host = "reader.example";
        servermode = MODE_RUNNING;
        server_paused = 0;
        in_command = 0;
        set_control_tick_ms(100);
    }
    void TearDown() override
    {
        set_control_tick_ms(1000);
        servermode = MODE_RUNNING;
        server_paused = 0;
        in_command = 0;
    }
};

TEST_F(Turn, GrabWaitsForATurnAndHoldsNewOnesBack)
{
    std::thread busy([&] {
        command_turn turn(&client);
        while (!server_paused.load())
            ms_sleep(1);
    });
    ASSERT_TRUE(eventually([] { return in_command.load() == 1; }));
    grab.emplace();
    busy.join();
    EXPECT_EQ(gave_up(), 0);
    EXPECT_EQ(in_command.load(), 0);

    std::atomic<bool> started{false};
    std::thread next([&] {
        command_turn turn(&client);
        started = true;
    });
    ms_sleep(300);
    EXPECT_FALSE(started);
    EXPECT_EQ(in_command.load(), 0);
    grab.reset();
    next.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(in_command.load(), 0);
}

TEST_F(Turn, KickEndsTheWaitOfAPausedClient)
{
    servermode = MODE_PAUSED;
    std::atomic<bool> started{false};
    std::atomic<int> counted{-1};
    std::thread waiting([&] {
        command_turn turn(&client);
        counted = in_command.load();
        started = true;
    });
    ms_sleep(300);
    EXPECT_FALSE(started);
    client.kicked = 1;
    waiting.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(counted.load(), 1);   // inside the turn, to be told it was kicked
    EXPECT_EQ(in_command.load(), 0);
}

TEST_F(Turn, ThrottledServerTurnsACommandAwayAtItsStartWithoutWaiting)
{
    // The orderly end holds its grab to the end of the process: a command
    // that starts meanwhile is answered 400 at once, and not counted in.
    grab.emplace();
    servermode = MODE_THROTTLED;
    std::atomic<bool> started{false};
    std::atomic<int> counted{-1};
    std::thread next([&] {
        command_turn turn(&client);
        counted = in_command.load();
        started = true;
    });
    EXPECT_TRUE(eventually([&] { return started.load(); }));
    grab.reset();
    next.join();
    EXPECT_EQ(counted.load(), 0);
    EXPECT_EQ(in_command.load(), 0);
}

TEST_F(Turn, EveryWayOutCountsTheThreadOut)
{
    {
        command_turn turn(&client);
        EXPECT_EQ(in_command.load(), 1);
    }
    EXPECT_EQ(in_command.load(), 0);

    try {
        command_turn turn(&client);
        throw std::runtime_error("handler failed");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(in_command.load(), 0);

    {
        command_turn stale(&client, false);   // the admission's turn: no wait
        EXPECT_EQ(in_command.load(), 1);
        set_control_tick_ms(1);
        grab.emplace();                       // gives up on it and resets the count
        EXPECT_EQ(gave_up(), 1);
        EXPECT_EQ(in_command.load(), 0);
        grab.reset();
    }
    EXPECT_EQ(in_command.load(), 0);          // not below 0
}

TEST_F(Turn, SendThatWaitsForASlowReaderStepsOut)
{
    SoInitialize();
    cfg.read_timeout = 60;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string data(1 << 20, 'x');
    std::atomic<bool> entered{false}, sent{false};
    std::atomic<int> after_send{-1};
    std::thread sender([&] {
        SoStreamSetSendWait(&connection_send_wait);
        {
            command_turn turn(&client);
            entered = true;
            SoStreamWrite(fds[0], data.data(), data.size());
            SoStreamFlush(fds[0]);
            after_send = in_command.load();
            sent = true;
        }
        SoStreamSetSendWait(nullptr);
    });
    // Blocked in its send, the sender is out of the count: a grab need not wait.
    ASSERT_TRUE(eventually([&] { return entered.load() && in_command.load() == 0; }));
    EXPECT_FALSE(sent);
    grab.emplace();
    EXPECT_EQ(gave_up(), 0);

    // The reader takes what comes; the sender, its send through, waits out the
    // grab before it goes on with its command.
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        char buf[65536];
        while (got < data.size()) {
            ssize_t n = read(fds[1], buf, sizeof buf);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
    });
    ASSERT_TRUE(eventually([&] { return got.load() > 0; }));
    ms_sleep(300);
    EXPECT_FALSE(sent);
    EXPECT_EQ(in_command.load(), 0);
    grab.reset();
    sender.join();
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.load(), data.size());
    EXPECT_EQ(after_send.load(), 1);
    EXPECT_EQ(in_command.load(), 0);
    SoStreamClose(fds[0]);
    close(fds[1]);
    cfg.read_timeout = 3600;
}
