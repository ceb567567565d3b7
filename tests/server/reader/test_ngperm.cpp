// The read-pattern test on a stored article's Newsgroups header: which line
// it takes (also around the 7936-byte line buffer), how the groups match, and
// that the stream is left where it was.
#include "server/reader/cmd_article.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "tests/testutil.h"

namespace {

std::string groups_of(int n, const char *last)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "alt.g" + std::to_string(i) + ",";
    return s + last;
}

TEST(CheckNgperm, TakesTheWholeFirstNewsgroupsLine)
{
    const struct {
        const char *name;
        std::string header;
        int want;
    } cases[] = {
        {"one group matches", "From: a\nNewsgroups: alt.x,misc.a\n", 1},
        {"blank after comma", "Newsgroups: alt.x, misc.a\n", 1},
        {"none matches", "Newsgroups: alt.x\n", 0},
        {"name in any case", "NEWSGROUPS:misc.a\n", 1},
        {"excluded by a negation", "Newsgroups: misc.secret\n", 0},
        {"no Newsgroups line", "From: a\nSubject: b\n", 1},
        {"only the first line counts", "Newsgroups: alt.x\nNewsgroups: misc.a\n", 0},
        {"CR LF lines", "From: a\r\nNewsgroups: alt.x\r\n", 0},
        // A line filling the buffer: its remainder is no line of its own.
        {"remainder at the boundary", "N" + std::string(7934, 'x') +
                                          "Newsgroups: misc.a\nNewsgroups: alt.x\n", 0},
        {"long other line first", "X-Long: " + std::string(9000, 'y') + "\nNewsgroups: alt.x\n", 0},
        {"long Newsgroups line", "Newsgroups: " + groups_of(1500, "misc.a") + "\n", 1},
        {"long Newsgroups refused", "Newsgroups: " + groups_of(1500, "alt.y") + "\n", 0},
        // A NUL is a character of its line: the next line is still a line.
        {"NUL before Newsgroups", std::string("X-A: a\0b\nNewsgroups: alt.x\n", 27), 0},
    };
    for (const auto &c : cases) {
        FILE *f = stream_of(c.header + "\nNewsgroups: misc.a\n");
        EXPECT_EQ(check_ngperm(f, "misc.*,!misc.secret"), c.want) << c.name;
        EXPECT_EQ(ftell(f), 0) << c.name;
        fclose(f);
    }
}

TEST(CheckNgperm, WithoutPatternsReadsNothing)
{
    FILE *f = stream_of("Newsgroups: alt.x\n\nbody\n");
    fgetc(f);
    EXPECT_EQ(check_ngperm(f, nullptr), 1);
    EXPECT_EQ(ftell(f), 1);
    fclose(f);
}

TEST(CheckNgperm, LeavesTheStreamWhereItWas)
{
    // A stub whose copy is missing is handed on after its first line.
    FILE *f = stream_of("X-Linked: alt.x:3\nNewsgroups: alt.x\n\n");
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    long at = ftell(f);
    EXPECT_EQ(check_ngperm(f, "misc.*"), 0);
    EXPECT_EQ(ftell(f), at);
    fclose(f);
}

}  // namespace
