// Tests of the command table and dispatch: families added in any order give
// one table in name order, a family with a word the table has (or twice) is
// refused whole, and dispatch answers an unknown word, a wrong word count and
// each unmet demand, in their order, before the handler is reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/cfg.h"
#include "server/conn/commands.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "tests/testutil.h"

static int handled = 0;
static void count_call(client_entry *, int, char **) { handled++; }

static command_entry row(const char *name, unsigned demands = 0)
{
    return command_entry{name, 1, 2, demands, count_call, " [arg]"};
}

// The table's words, in table order.
static std::vector<std::string> table_words()
{
    int rows = 0;
    const command_entry *t = get_command_table(&rows);
    std::vector<std::string> words;
    for (int i = 0; i < rows; i++)
        words.push_back(t[i].name);
    return words;
}

TEST(CommandTable, FamiliesInAnyOrderGiveOneTableInNameOrder)
{
    const command_entry late[] = {row("TTWO"), row("TFOUR")};
    const command_entry early[] = {row("TTHREE"), row("TONE")};
    ASSERT_EQ(add_commands(late), 0);
    ASSERT_EQ(add_commands(early), 0);
    std::vector<std::string> words = table_words();
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end())) << testing::PrintToString(words);
    for (const char *w : {"TFOUR", "TONE", "TTHREE", "TTWO"})
        EXPECT_EQ(std::count(words.begin(), words.end(), w), 1) << w;
}

TEST(CommandTable, AWordGivenTwiceRefusesTheWholeFamily)
{
    const command_entry first[] = {row("DUPE")};
    ASSERT_EQ(add_commands(first), 0);
    const struct {
        const char *what;
        std::vector<command_entry> rows;
        const char *left_out;
    } cases[] = {
        {"a word the table has", {row("DFRESH"), row("DUPE")}, "DFRESH"},
        {"the same word twice in one family", {row("DTWIN"), row("DTWIN")}, "DTWIN"},
    };
    for (const auto &k : cases) {
        size_t before = table_words().size();
        EXPECT_EQ(add_commands(k.rows), -1) << k.what;
        std::vector<std::string> words = table_words();
        EXPECT_EQ(words.size(), before) << k.what;
        EXPECT_EQ(std::count(words.begin(), words.end(), k.left_out), 0) << k.what;
    }
}

// A client on one end of a socketpair; the test reads its replies on the other.
class Dispatch : public ::testing::Test {
protected:
    int sv[2] = {-1, -1};
    client_entry c{};
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        c.sock = sv[0];
        c.host = "reader.example";
        c.perms.can_read = c.perms.can_xfer = c.perms.can_post = 1;
        static const command_entry rows[] = {
            row("DALL", NEEDS_READ | NEEDS_XFER | NEEDS_POST | POST_AUTH | READ_AUTH),
            row("DNONE"),
        };
        static bool added = add_commands(rows) == 0;
        ASSERT_TRUE(added);
        handled = 0;
    }
    void TearDown() override
    {
        close(sv[0]);
        close(sv[1]);
    }
    // Dispatches the words and gives the reply line (without CR LF), "" for none.
    std::string send(std::vector<std::string> words)
    {
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        EXPECT_EQ(dispatch_command(&c, (int)words.size(), argv.data()), 0);
        SoStreamFlush(c.sock);
        char buf[512];
        ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
        std::string reply = n > 0 ? std::string(buf, (size_t)n) : "";
        if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0)
            reply.resize(reply.size() - 2);
        return reply;
    }
};

TEST_F(Dispatch, WordAndCountAreCheckedBeforeTheHandler)
{
    LogCapture logged;
    cfg.debug_flags = DEBUG_CMD;
    EXPECT_EQ(send({"DNOPE"}), "500 Command not implemented.");
    EXPECT_EQ(send({"DNONE", "a", "b"}), "501 Usage: DNONE [arg].");
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(send({"DNONE", "a"}), "");
    EXPECT_EQ(handled, 1);
    cfg.debug_flags = 0;
    EXPECT_TRUE(logged.has("reader.example: Command DNOPE not implemented.", LOG_INFO));
    EXPECT_TRUE(logged.has("reader.example: Bad syntax in DNONE", LOG_INFO));
}

TEST_F(Dispatch, UnmetDemandsRefuseInTheirOrderAndAreAlwaysLogged)
{
    // Each case takes away what it names on top of the cases before it, so
    // the reply shows that the earlier demand is checked first.
    const struct {
        const char *what;
        void (*take)(access_perms &);
        const char *reply, *log;
    } cases[] = {
        {"read authentication", [](access_perms &p) { p.read_needs_auth = 1; },
         "480 Authentication required for command.", "Reading requires authentication"},
        {"post authentication", [](access_perms &p) { p.post_needs_auth = 1; },
         "480 Authentication required for command.", "Posting requires authentication"},
        {"posting", [](access_perms &p) { p.can_post = 0; }, "440 No permission to post, sorry.",
         "Illegal post access"},
        {"transfer", [](access_perms &p) { p.can_xfer = 0; },
         "502 No permission to transfer, sorry.", "Illegal xfer access"},
        {"reading", [](access_perms &p) { p.can_read = 0; }, "502 No permission to read, sorry.",
         "Illegal read access"},
    };
    cfg.debug_flags = 0;
    EXPECT_EQ(send({"DALL"}), "");
    EXPECT_EQ(handled, 1);
    for (const auto &k : cases) {
        LogCapture logged;
        k.take(c.perms);
        EXPECT_EQ(send({"DALL"}), k.reply) << k.what;
        EXPECT_TRUE(logged.has(std::string("reader.example: ") + k.log, LOG_INFO)) << k.what;
        EXPECT_EQ(send({"DNONE"}), "") << k.what << ": a row without demands runs";
    }
    EXPECT_EQ(handled, 1 + (int)std::size(cases));
}

TEST_F(Dispatch, RefusalSendsItsLineAndTracesOnlyUnderDebugC)
{
    for (int32_t flags : {0, (int)DEBUG_CMD}) {
        LogCapture logged;
        cfg.debug_flags = flags;
        EXPECT_EQ(refuse_command(&c, 423, "Invalid article number 7.", LOG_DEBUG,
                                 "%s: Illegal article number %s", c.host, "7"),
                  -1);
        SoStreamFlush(c.sock);
        char buf[128];
        ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "423 Invalid article number 7.\r\n");
        EXPECT_EQ(logged.has("reader.example: Illegal article number 7", LOG_DEBUG),
                  flags != 0);
    }
    cfg.debug_flags = 0;
}

// Each word reaches its own row (its usage shows in the 501 reply) however
// the families came and whatever first byte it has, at either end of the
// table and among words that share their first bytes; a word the table
// lacks finds none, whether its first byte has rows or not.
TEST_F(Dispatch, EveryWordFindsItsOwnRow)
{
    struct named { const char *name, *usage; };
    static const named rows[] = {
        {"!BANG", " !"}, {"AAA", " a3"}, {"AA", " a2"}, {"A", " a1"}, {"MZ", " mz"},
        {"MA", " ma"}, {"Z", " z"}, {"ZZZZ", " z4"}, {"\x7f" "DEL", " del"},
        {"\xc3\x9c" "BER", " high"}, {"\xff", " ff"},
    };
    static bool added = [] {
        for (const named &n : rows) {
            command_entry one[] = {command_entry{n.name, 1, 1, 0, count_call, n.usage}};
            if (add_commands(one) != 0)
                return false;
        }
        return true;
    }();
    ASSERT_TRUE(added);
    for (const named &n : rows)
        EXPECT_EQ(send({n.name, "x"}), std::string("501 Usage: ") + n.name + n.usage + ".")
            << n.name;
    for (const char *absent : {"AAAA", "B", "M", "MB", "ZZ", "\x7f", "\xfe", "a", "!"})
        EXPECT_EQ(send({absent}), "500 Command not implemented.") << absent;
    EXPECT_EQ(handled, 0);
}
