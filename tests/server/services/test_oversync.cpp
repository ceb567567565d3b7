// Overview synchroniser over real stores in a temporary spool: which lines a
// walk builds, the wait while the server is not running, stopping and
// restarting, and the running flag a start request sees at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/modes.h"
#include "server/services/oversync.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"
#include "tests/testutil_server.h"

namespace {

bool wait_until(const std::function<bool()> &pred)
{
    for (int i = 0; i < 1000 && !pred(); i++)
        ms_sleep(10);
    return pred();
}

struct Oversync : ::testing::Test {
    LogCapture logged;
    TempDir tmp;
    std::string news = tmp / "news";

    void SetUp() override
    {
        set_oversync_ticks(20, 20);
        servermode = MODE_RUNNING;
        ASSERT_NO_FATAL_FAILURE(start_stores(
            {news, tmp / "active",
             "alt.empty 0 1 y\nalt.two 2 1 y\nmisc.three 3 1 y\nmisc.gone 0 1 y\n", ""}));
        ASSERT_EQ(del_active("misc.gone", nullptr), 0);
        set_newsdir(news.c_str());
        ASSERT_EQ(init_overview("", "", 0), 0);
        for (int n = 1; n <= 2; n++)
            art("alt/two", n);
        for (int n = 1; n <= 3; n++)
            art("misc/three", n);
        debug_oversync(1);
    }
    void TearDown() override
    {
        exit_oversync();
        servermode = MODE_RUNNING;
        debug_oversync(0);
        exit_overview();
        stop_stores();
    }
    void art(const std::string &dir, int n)
    {
        write_file(news + "/" + dir + "/" + std::to_string(n),
                   "Subject: s" + std::to_string(n) + "\nFrom: f\nDate: d\nMessage-ID: <" +
                       std::to_string(n) + "@x>\n\nbody\n");
    }
    // Article numbers that have a line in the group's overview file.
    std::string lines_of(const std::string &dir)
    {
        std::string text = read_file(news + "/" + dir + "/.overview"), out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            out += (out.empty() ? "" : " ") + line.substr(0, line.find('\t'));
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    }
    void run_walk(int priority)
    {
        ASSERT_EQ(init_oversync(priority), 0);
        ASSERT_TRUE(wait_until([] { return oversync_running == 0; }));
        exit_oversync();
    }
};

TEST_F(Oversync, WalkBuildsTheNewestLinesDownToAnExistingOne)
{
    // misc.three's article 2 has a line already: the walk builds 3 and stops.
    overview_range two;
    ASSERT_EQ(get_overrange("misc.three", 2, 2, 0, 1, &two), 1);
    run_walk(0);
    EXPECT_EQ(logged.count("Updating overview with priority 0"), 1);
    EXPECT_EQ(logged.count("Overview updated"), 1);
    EXPECT_EQ(logged.count("Oversync alt.empty"), 1);
    EXPECT_EQ(logged.count("No articles, oversync skipped"), 1);
    EXPECT_EQ(logged.count("2 articles to oversync"), 1);
    EXPECT_EQ(logged.count("3 articles to oversync"), 1);
    EXPECT_EQ(logged.count("Oversync misc.gone"), 0);  // removed groups are passed over
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(lines_of("alt/two"), "1 2");
    EXPECT_EQ(lines_of("misc/three"), "2 3");

    // A second walk over a synchronised spool builds nothing new; a new
    // article is built once the group index lists it.
    art("misc/three", 4);
    flush_groupindex();
    run_walk(-1);
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(lines_of("misc/three"), "2 3 4");
    EXPECT_EQ(logged.count("Overview updated"), 2);
}

// Lines an older server stored without the Bytes field are made again once,
// appended after the lines stored since; a walk after that reads one line.
TEST_F(Oversync, OldLinesWithoutBytesAreMadeAgainOnce)
{
    write_file(news + "/misc/three/.overview",
               "1\ts1\tf\td\t<1@x>\t\t\t1\n2\ts2\tf\td\t<2@x>\t\t\t1\n");
    run_walk(0);
    EXPECT_EQ(logged.count("Old overview lines in misc.three, renewed"), 1);
    EXPECT_EQ(logged.count("Old overview lines in alt.two, renewed"), 0);
    EXPECT_EQ(lines_of("misc/three"), "1 2 3 1 2");
    overview_range range;
    ASSERT_EQ(get_overrange("misc.three", 1, 3, 0, 3, &range), 3);
    for (long n = 1; n <= 3; n++)
        EXPECT_EQ(std::string(range.text.data() + range.starts[(size_t)n - 1]),
                  "s" + std::to_string(n) + "\tf\td\t<" + std::to_string(n) + "@x>\t\t58\t1");
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(lines_of("misc/three"), "1 2 3 1 2");   // read as stored: none made
    run_walk(0);
    EXPECT_EQ(logged.count("Old overview lines in misc.three, renewed"), 1);
    EXPECT_EQ(lines_of("misc/three"), "1 2 3 1 2");
}

TEST_F(Oversync, WaitsWhileNotRunningAndStopsOnRequest)
{
    servermode = MODE_PAUSED;
    ASSERT_EQ(init_oversync(1), 0);
    // The flag is set before the start request returns, so a second start
    // cannot overlook the first synchroniser.
    EXPECT_EQ(oversync_running, 1);
    ASSERT_TRUE(wait_until([this] { return logged.count("Server not running, oversync delayed") >= 2; }));
    EXPECT_EQ(logged.count("Oversync alt.empty"), 1);        // the group was taken first
    exit_oversync();
    EXPECT_EQ(oversync_running, 0);                          // joined: the thread is gone
    EXPECT_EQ(logged.count("Overview update interrupted"), 1);
    EXPECT_EQ(logged.count("Overview updated"), 0);
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(lines_of("alt/two"), "");

    // A start while one waits stops it and walks again from the first group.
    ASSERT_EQ(init_oversync(0), 0);
    ASSERT_TRUE(wait_until([this] { return logged.count("Oversync alt.empty") == 2; }));
    ASSERT_EQ(init_oversync(-1), 0);
    EXPECT_EQ(logged.count("Overview update interrupted"), 2);
    ASSERT_TRUE(wait_until([this] { return logged.count("Oversync alt.empty") == 3; }));
    servermode = MODE_RUNNING;
    ASSERT_TRUE(wait_until([] { return oversync_running == 0; }));
    EXPECT_EQ(logged.count("Overview updated"), 1);
    EXPECT_EQ(logged.count("Updating overview with priority -1"), 1);
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(lines_of("misc/three"), "1 2 3");
}

TEST_F(Oversync, StopWithoutSynchroniserAndQuietTrace)
{
    EXPECT_EQ(exit_oversync(), 0);
    EXPECT_EQ(oversync_enabled, 0);
    debug_oversync(0);
    run_walk(0);
    EXPECT_EQ(logged.count("Oversync"), 0);                  // traces only while verbose
    EXPECT_EQ(logged.count("Overview updated"), 1);
}

}  // namespace
