// Control messages: cancels and Supersedes by the author and by others (the
// spool files and the history entry), address comparison, newgroup and
// rmgroup command lines, and requests refused for unsafe words.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/wait.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/intake/ctlmsg.h"
#include "server/intake/filing.h"
#include "server/intake/inspect.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"
#include "tests/testutil_server.h"

namespace fs = std::filesystem;

namespace {

struct Control : ::testing::Test {
    LogCapture logged;
    TempDir dir;
    std::string news = dir / "news";
    std::string old_cwd = fs::current_path().string();
    article_record rec{"peer.example"};
    int serial = 0;

    void SetUp() override
    {
        fs::current_path(dir.path);          // the command files go here
        set_site_names(dir / "SEQF");
        cfg.link_emulation = 1;
        ASSERT_NO_FATAL_FAILURE(start_stores(
            {news, dir / "active",
             "misc.test 0 1 y\nalt.one 0 1 y\ncontrol 0 1 y\ncontrol.cancel 0 1 y\njunk 0 1 y\n",
             dir / "history"}));
    }
    void TearDown() override
    {
        stop_stores();
        fs::current_path(old_cwd);
    }

    // Runs an article through inspection, control action, filing and
    // history: a transfer as IHAVE does, or with user given a post as POST
    // does (user "" for a client without login). extra holds further header
    // lines.
    std::string intake(const std::string &from, const std::string &extra,
                       const std::string &groups = "misc.test,alt.one",
                       const char *user = nullptr)
    {
        std::string id = "<art" + std::to_string(++serial) + "@example.net>";
        const std::string header = "Path: peer!origin\nFrom: " + from + "\nNewsgroups: " + groups +
                                   "\nSubject: s\nMessage-ID: " + id +
                                   "\nDate: 8 Jul 1998 12:00:00 GMT\n" + extra;
        reset_article(&rec);
        set_header(&rec.head, header);
        linbuf_add(&rec.body, "text");
        EXPECT_EQ(parse_header(&rec), 1);
        EXPECT_EQ(inspect_article(&rec, user, nullptr, nullptr), 1) << header;
        process_control(&rec);
        EXPECT_GE(file_article(&rec), 0);
        EXPECT_EQ(addhistart(&rec), 0);
        return id;
    }
    bool stored(const std::string &id)
    {
        spool_ref first;
        return history_first_ref(id.c_str(), &first) == 1;
    }
};

}  // namespace

TEST(SameAddress, LocalPartExactDomainAnyCase)
{
    struct Case {
        const char *a, *b;
        int want;
    };
    const Case cases[] = {
        {"joe@example.com", "joe@EXAMPLE.Com", 1}, {"joe@example.com", "Joe@example.com", 0},
        {"joe@example.com", "joe@example.org", 0}, {"joe", "joe", 1},
        {"joe", "joe@example.com", 0},             {"a@b@c", "a@b@C", 1},
        {"", "", 0},                               {nullptr, "joe", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(same_address(c.a, c.b), c.want) << (c.a ? c.a : "null") << " " << c.b;
}

TEST_F(Control, CancelActsOnlyForTheAuthor)
{
    const std::string victim = intake("Joe Poster <joe@Example.COM>", "Sender: joe@example.com\n");
    ASSERT_TRUE(fs::exists(news + "/misc/test/1"));
    ASSERT_TRUE(fs::exists(news + "/alt/one/1"));
    struct Case {
        std::string from, extra;
    };
    const Case refused[] = {
        {"eve@example.com", ""},
        {"Joe@example.com", ""},                          // local part differs in case
        {"eve@example.com", "Sender: joe@example.com\n"},  // the canceller's From counts
        {"joe@example.com", "Control: cancel " + victim + " and more\n"},
    };
    for (const Case &c : refused) {
        std::string extra = c.extra.find("Control:") == std::string::npos
                                ? c.extra + "Control: cancel " + victim + "\n"
                                : c.extra;
        intake(c.from, extra);
        EXPECT_TRUE(stored(victim)) << c.from << " " << c.extra;
        EXPECT_TRUE(fs::exists(news + "/alt/one/1"));
    }
    EXPECT_TRUE(logged.has_prefix("Cancel of " + victim + " refused"));

    // The author, in another capitalisation of the domain: every copy goes,
    // the history keeps the id as cancelled, the cancel is filed itself.
    intake("joe@example.COM", "Control: cancel " + victim + "\n");
    EXPECT_FALSE(fs::exists(news + "/misc/test/1"));
    EXPECT_FALSE(fs::exists(news + "/alt/one/1"));
    EXPECT_FALSE(stored(victim));
    EXPECT_EQ(history_has(victim.c_str()), 1);
    EXPECT_EQ(rec.special_group, "control.cancel");
    EXPECT_EQ(cancel_art(victim.c_str()), -1);              // already cancelled
    EXPECT_EQ(cancel_art("<never@seen>"), -1);
}

// A cancel cut short by a kill at each of its steps (its journal file
// written; its history line marked; the stub in alt.one gone; the full copy
// in misc.test gone) leaves no ghost: the next start finishes it, so that the
// article is gone by message-id, from both groups' indexes and from the
// spool, and the articles beside it stay whole. A journal file cut short
// (no line end: its cancel had not begun) is removed and changes nothing.
static const char *kill_step;
static int kill_removal;

TEST_F(Control, CancelCutShortByAKillIsFinishedAtTheNextStart)
{
    auto numbers = [](const char *group) {
        int32_t *nums = nullptr;
        int n = groupindex_numbers(group, &nums);
        std::vector<int32_t> v(nums, nums + std::max(n, 0));
        free(nums);
        return v;
    };
    const std::string journals = dir / "spool/cancels";
    struct Case {
        const char *what, *step;
        int removal;
    };
    const Case cases[] = {
        {"journal written", "journaled", 0},
        {"history marked", "marked", 0},
        {"stub removed", nullptr, 1},
        {"full copy removed", nullptr, 2},
    };
    std::vector<int32_t> left;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = intake("joe@example.com", ""), id = intake("joe@example.com", "");
        const int32_t n = numbers("misc.test").back();   // the same number in alt.one
        left.push_back(n - 1);
        stop_stores();
        kill_step = c.step;
        kill_removal = c.removal;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            start_stores({news, dir / "active", "", dir / "history"});
            set_cancel_step_probe([](const char *step) {
                if (kill_step && strcmp(step, kill_step) == 0)
                    _exit(0);
            });
            set_spool_removal_probe([](const char *) {
                if (--kill_removal == 0)
                    _exit(0);
            });
            cancel_art(id.c_str());
            _exit(3);   // no probe ended it
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_NO_FATAL_FAILURE(start_stores({news, dir / "active", "", dir / "history"}));
        EXPECT_EQ(finish_cancels(), 1);
        EXPECT_TRUE(logged.has("Cancel of " + id + " cut short, finished"));
        EXPECT_FALSE(stored(id));
        EXPECT_EQ(history_has(id.c_str()), 1);
        EXPECT_EQ(numbers("misc.test"), left);
        EXPECT_EQ(numbers("alt.one"), left);
        EXPECT_FALSE(fs::exists(news + "/misc/test/" + std::to_string(n)));
        EXPECT_FALSE(fs::exists(news + "/alt/one/" + std::to_string(n)));
        EXPECT_TRUE(fs::is_empty(journals));
        EXPECT_TRUE(stored(before));
        EXPECT_EQ(cancel_art(id.c_str()), -1);   // cancelled already
    }

    const std::string whole = intake("joe@example.com", "");
    const std::string file = std::to_string(numbers("misc.test").back());
    write_file(journals + "/1.1", whole + " misc.test:" + file);
    EXPECT_EQ(finish_cancels(), 0);
    EXPECT_TRUE(fs::is_empty(journals));
    EXPECT_TRUE(stored(whole));
    EXPECT_TRUE(fs::exists(news + "/misc/test/" + file));
}

TEST_F(Control, MadeUpSenderProvesNothingALoginDoes)
{
    const std::string groups = "misc.test";
    // Posted without login: Sender alice@peer.example, made up from the host.
    const std::string alice = intake("Alice <alice@corp.example>", "", groups, "");
    // Posted under the login bob: Sender bob@korvan.test.
    const std::string bob = intake("bob@home.example", "", groups, "bob");
    // Transferred: a Sender the poster gave, and one a server made up.
    const std::string boss = intake("boss@corp.example", "Sender: clerk@corp.example\n", groups);
    const std::string carol = intake("carol@corp.example",
                                     "Sender: carol@host.example\nNNTP-Posting-Host: host.example\n",
                                     groups);
    struct Case {
        const char *what;
        std::string victim, from;
        const char *user;   // nullptr: the cancel is transferred
        bool cancels;
    };
    const Case cases[] = {
        {"another domain, same host", alice, "alice@evil.example", "", false},
        {"the made-up Sender as From", alice, "alice@peer.example", nullptr, false},
        {"the login's Sender as From", bob, "bob@korvan.test", "", false},
        {"another login", bob, "bob@elsewhere.example", "eve", false},
        {"the made-up Sender of a transfer", carol, "carol@host.example", nullptr, false},
        {"the poster's own Sender", boss, "clerk@corp.example", nullptr, true},
        {"the same login, another From", bob, "bob@elsewhere.example", "bob", true},
        {"the full From", alice, "alice@CORP.example", "", true},
        {"the full From of a transfer", carol, "carol@corp.example", nullptr, true},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(stored(c.victim)) << c.what;
        intake(c.from, "Control: cancel " + c.victim + "\n", groups, c.user);
        EXPECT_EQ(!stored(c.victim), c.cancels) << c.what;
    }
    // Supersedes follows the same rule.
    const std::string dave = intake("dave@corp.example", "", groups, "");
    intake("dave@evil.example", "Supersedes: " + dave + "\n", groups, "");
    EXPECT_TRUE(stored(dave));
    intake("dave@corp.example", "Supersedes: " + dave + "\n", groups, "");
    EXPECT_FALSE(stored(dave));
}

TEST_F(Control, SupersedesCancelsTheAuthorsOwnArticle)
{
    const std::string old_one = intake("joe@example.com", "");
    intake("eve@example.com", "Supersedes: " + old_one + "\n");
    EXPECT_TRUE(stored(old_one));
    const std::string newer = intake("Joe <joe@example.com>", "Supersedes: " + old_one + "\n");
    EXPECT_FALSE(stored(old_one));
    EXPECT_FALSE(fs::exists(news + "/misc/test/1"));
    EXPECT_TRUE(stored(newer));
}

TEST_F(Control, GroupRequestsBecomeCommandLines)
{
    const std::string who = "Joe <joe.user+news@example.com>";
    intake(who, "Control: newgroup alt.new\n");
    intake(who, "Control: newgroup alt.mod moderated\n");
    intake(who, "Control: rmgroup alt.old\n");
    EXPECT_EQ(read_file("newgroup.cmd"),
              "korvctl -ujoe.user+news@example.com newgroup alt.new y joe.user+news@example.com\n"
              "korvctl -ujoe.user+news@example.com newgroup alt.mod moderated "
              "joe.user+news@example.com\n");
    EXPECT_EQ(read_file("rmgroup.cmd"), "korvctl -ujoe.user+news@example.com rmgroup alt.old\n");
    EXPECT_EQ(test_active("alt.old"), 0);                     // nothing done to groups
    EXPECT_EQ(rec.special_group, "control");
}

TEST_F(Control, UnsafeWordsWriteNothing)
{
    struct Case {
        const char *from, *control;
    };
    const Case cases[] = {
        {"joe@example.com", "newgroup alt.new;rm"},
        {"joe@example.com", "newgroup alt.new $(id)"},
        {"joe@example.com", "newgroup alt.new -d"},
        {"joe@example.com", "newgroup a..b"},
        {"joe@example.com", "newgroup"},
        {"joe@example.com", "rmgroup alt.old|x"},
        {"`id`@example.com", "newgroup alt.new"},
        {"-oQ/tmp@example.com", "rmgroup alt.old"},
        {"not an address (", "newgroup alt.new"},
    };
    for (const Case &c : cases) {
        logged.clear();
        intake(c.from, std::string("Control: ") + c.control + "\n");
        EXPECT_TRUE(logged.has_prefix(std::string(c.control[0] == 'n' ? "Newgroup" : "Rmgroup") +
                                  " control <art"))
            << c.control << " from " << c.from;
    }
    // An unknown command beginning like one writes nothing either.
    intake("joe@example.com", "Control: nfoo alt.new\n");
    intake("joe@example.com", "Control: rmgroupx alt.new\n");
    EXPECT_FALSE(fs::exists("newgroup.cmd"));
    EXPECT_FALSE(fs::exists("rmgroup.cmd"));
}

TEST_F(Control, CommandFileThatCannotBeOpened)
{
    fs::create_directory("newgroup.cmd");
    EXPECT_EQ(queue_newgroup_cmd("newgroup.cmd", "newgroup alt.x", "a@b"), -1);
    EXPECT_TRUE(logged.has_prefix("newgroup.cmd: "));
}
