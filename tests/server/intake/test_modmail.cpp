// Tests of moderator mail: the mail paths table (last matching line wins,
// dashes for dots, refused lines) and mailing through commands that write
// what they get to files, with and without "%s", and commands that fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/article.h"
#include "server/intake/modmail.h"
#include "support/platform.h"
#include "tests/testutil.h"

namespace {

struct Mailpaths : ::testing::Test {
    LogCapture logged;
    TempDir dir;
    void TearDown() override
    {
        free_mailpaths();
    }
    int load(const std::string &text)
    {
        write_file(dir / "mailpaths", text);
        // read_mailpaths returns the count of lines it read, refused ones included, with the
        // comment line left out. It returns 0 for an empty path and -1 for a file that cannot be
        // opened.
        return read_mailpaths((dir / "mailpaths").c_str());
    }
    std::string address(const char *group)
    {
        char addr[MODERATOR_ADDRESS_SIZE];
        return moderator_address(group, addr, sizeof addr) == 0 ? addr : "<none>";
    }
};

TEST_F(Mailpaths, LastMatchingLineGivesTheAddress)
{
    // Eight lines less the comment line gives 7. The three refused lines still count.
    ASSERT_EQ(load("# moderators\n"
                   "comp.*      %s@comp-mods.example\n"
                   "local.admin   news-admin@example.org\n"
                   "broken\n"
                   "two.*  %s@%s.example\n"
                   "pct.*  %d@example\n"
                   "lit.*  100%%@example\n"
                   "*\t%s@moderators.example\n"),
              7);
    // The "*" line is last, so it overrides comp.* and local.admin for these groups. Dots become
    // dashes: comp.lang.c gives comp-lang-c.
    const std::pair<const char *, const char *> cases[] = {
        {"comp.lang.c", "comp-lang-c@moderators.example"},      // the catch-all comes later
        {"local.admin", "local-admin@moderators.example"},
        {"lit.x", "lit-x@moderators.example"},
    };
    for (auto &[group, want] : cases)
        EXPECT_EQ(address(group), want) << group;
    // Refused lines are logged in file order: one with no address, one with two "%s", and one with
    // "%d". The lit.* line with "%%" is accepted and not logged.
    std::vector<log_record> want_log = {
        {LOG_ERR, "Bad line in " + (dir / "mailpaths") + ": broken"},
        {LOG_ERR, "Bad format in " + (dir / "mailpaths") + ": %s@%s.example"},
        {LOG_ERR, "Bad format in " + (dir / "mailpaths") + ": %d@example"},
    };
    EXPECT_EQ(logged.records(), want_log);
}

TEST_F(Mailpaths, FormatWithoutStringIsTakenAsWrittenAndRefusedLinesNeverMatch)
{
    ASSERT_EQ(load("*  %s@all.example\n"
                   "local.*  news-admin@example.org\n"
                   "two.* %s.%s@x\n"
                   "nomatch\n"),
              4);
    // Here local.* comes after "*", so it wins; having no "%s", its address is used exactly as
    // written.
    EXPECT_EQ(address("local.a"), "news-admin@example.org");
    EXPECT_EQ(address("local.b.c"), "news-admin@example.org");
    // two.* was refused at load, so the earlier "*" line answers for two.x.
    EXPECT_EQ(address("two.x"), "two-x@all.example");     // disabled: the earlier line
    EXPECT_EQ(address("nomatch"), "nomatch@all.example");
}

TEST_F(Mailpaths, NoFileNoTableAndUnreadableFile)
{
    EXPECT_EQ(read_mailpaths(""), 0);
    EXPECT_EQ(address("any.group"), "<none>");
    EXPECT_EQ(read_mailpaths((dir / "missing").c_str()), -1);
    EXPECT_EQ(address("any.group"), "<none>");
    // The line is counted at load, but a 300-byte address cannot be returned in
    // MODERATOR_ADDRESS_SIZE, so no address results.
    ASSERT_EQ(load("* " + std::string(300, 'a') + "\n"), 1);
    EXPECT_EQ(address("g"), "<none>");                     // does not fit: refused
}

// An article for mod.a (moderated), un.b and mod.c (moderated).
struct Mailing : Mailpaths {
    article_record rec{"peer"};

    void SetUp() override
    {
        Mailpaths::SetUp();
        // To, Cc, Resent-To, "bcc" and "Bcc :" are left out of the mailed text (see article_text).
        // All other headers are kept in order.
        for (const char *line : {"Path: a!b", "From: poster@example.org", "Newsgroups: mod.a,un.b,mod.c",
                                 "To: victim@example.net", "Subject: s", "Cc: c@example.net",
                                 "Resent-To: r@example.net", "X-Other: kept", "bcc: hidden@example.net",
                                 "Bcc : spaced@example.net",
                                 "Message-ID: <1@a>"})
            linbuf_add(&rec.head, line);
        for (const char *line : {"body", ".", "-- "})
            linbuf_add(&rec.body, line);
        ASSERT_EQ(parse_header(&rec), 1);
        split_words("mod.a,un.b,mod.c", ',', &rec.groups_list);
        // group_flags runs parallel to groups_list: 'm' marks mod.a and mod.c as moderated, and
        // 'y' marks un.b as not.
        rec.group_flags = {'m', 'y', 'm'};
        // The mod.c address holds a quote and "$(...)". The tests check that no shell ever runs
        // it.
        load("mod.a  %s@mods.example\nmod.c  o'brien+$(touch " + (dir / "pwned") + ")@x\n");
    }
    void TearDown() override
    {
        Mailpaths::TearDown();
    }
};

// The header as it came, less the headers that name recipients.
const char article_text[] =
    "Path: a!b\nFrom: poster@example.org\nNewsgroups: mod.a,un.b,mod.c\nSubject: s\n"
    "X-Other: kept\nMessage-ID: <1@a>\n\nbody\n.\n-- \n";

TEST_F(Mailing, EachModeratedGroupGetsOneMailToItsModeratorOnly)
{
    std::string out = dir / "mail";
    // With no "%s", each mail goes to the command's input with a "To:" line first. Two moderated
    // groups give two mails appended to out.
    EXPECT_EQ(mail_moderator(&rec, ("cat >> '" + out + "'").c_str()), 0);
    std::string c_addr = "o'brien+$(touch " + (dir / "pwned") + ")@x";
    EXPECT_EQ(read_file(out), std::string("To: mod-a@mods.example\n") + article_text + "To: " +
                                  c_addr + "\n" + article_text);
    EXPECT_FALSE(file_exists(dir / "pwned"));
    EXPECT_TRUE(logged.records().empty());
}

TEST_F(Mailing, StringInTheCommandTakesTheAddressAsOneWord)
{
    std::string args = dir / "args", out = dir / "mail";
    std::string cmd = "printf '%%s|\\n' %s >> '" + args + "'; cat >> '" + out + "'";
    EXPECT_EQ(mail_moderator(&rec, cmd.c_str()), 0);
    EXPECT_EQ(read_file(args), "mod-a@mods.example|\no'brien+$(touch " + (dir / "pwned") + ")@x|\n");
    EXPECT_EQ(read_file(out), std::string(article_text) + article_text);
    EXPECT_FALSE(file_exists(dir / "pwned"));
}

TEST_F(Mailing, CommandWithTwoStringsRunsAsConfiguredWithoutToLine)
{
    std::string out = dir / "mail";
    // Not one "%s": the command runs exactly as written, and echo shows it.
    std::string cmd = "cat > '" + out + "'; echo %s %s >> '" + out + "'";
    // Only mod.c is moderated, so one mail is sent. The two "%s" stay as written and echo prints
    // them literally.
    rec.group_flags = {'y', 'y', 'm'};
    EXPECT_EQ(mail_moderator(&rec, cmd.c_str()), 0);
    EXPECT_EQ(read_file(out), std::string(article_text) + "%s %s\n");
}

TEST_F(Mailing, FailuresStopAtTheirGroup)
{
    std::string out = dir / "mail";
    // The command fails for the second mail only; the first stays sent.
    std::string cmd = "cat >> '" + out + "'; test $(grep -c '^To:' '" + out + "') -lt 2 || exit 3";
    EXPECT_EQ(mail_moderator(&rec, cmd.c_str()), -1);
    std::vector<log_record> want_log = {{LOG_ERR, cmd + " returned 3"}};
    EXPECT_EQ(logged.records(), want_log);

    logged.clear();
    rec.group_flags = {'y', 'y', 'y'};
    // Since no group is moderated, the failing command is never run and 0 is returned.
    EXPECT_EQ(mail_moderator(&rec, "exit 1"), 0);          // nothing moderated: no mail
    EXPECT_TRUE(logged.records().empty());

    rec.group_flags = {'y', 'm', 'm'};                       // un.b has no moderator
    // un.b has no table line, so mailing stops at it. Nothing is sent for mod.c either, so the
    // file is never created.
    EXPECT_EQ(mail_moderator(&rec, ("cat >> '" + dir / "other" + "'").c_str()), MAIL_NO_ADDRESS);
    want_log = {{LOG_INFO, "No mailing address for un.b"}};
    EXPECT_EQ(logged.records(), want_log);
    EXPECT_FALSE(file_exists(dir / "other"));
}

} // namespace
