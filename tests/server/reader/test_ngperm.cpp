// The read-pattern test on a stored article's Newsgroups value: how its
// groups match the patterns, and that an article without the header, or a
// connection without patterns, may read.
#include "server/reader/cmd_article.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string groups_of(int n, const char *last)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "alt.g" + std::to_string(i) + ",";
    return s + last;
}

TEST(CheckNgperm, MatchesEveryGroupOfTheValue)
{
    const struct {
        const char *name;
        std::string groups;
        int want;
    } cases[] = {
        {"one group matches", "alt.x,misc.a", 1},
        {"blank after comma", "alt.x, misc.a", 1},
        {"none matches", "alt.x", 0},
        {"excluded by a negation", "misc.secret", 0},
        {"trailing blanks", "misc.a \t", 1},
        {"long value", groups_of(1500, "misc.a"), 1},
        {"long value refused", groups_of(1500, "alt.y"), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_ngperm(c.groups.c_str(), "misc.*,!misc.secret"), c.want) << c.name;
}

TEST(CheckNgperm, NoHeaderOrNoPatternsMayRead)
{
    EXPECT_EQ(check_ngperm(nullptr, "misc.*"), 1);
    EXPECT_EQ(check_ngperm("alt.x", nullptr), 1);
}

}  // namespace
