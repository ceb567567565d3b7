// Wildcard matching: pattern language cases, newsgroup lists with exclusions,
// the star-only NEWNEWS matcher, a cross-check against a plain recursive
// matcher, and star-heavy patterns from clients that must not blow up.
#include "support/match.h"

#include <ctype.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// One expectation for a matcher: the text, the pattern and the result wanted, 1 for a match and 0
// for none; the Restreql table reuses it in this same field order even though restreql takes the
// pattern first.
struct WildCase {
    const char *text;
    const char *pattern;
    int want;
};

TEST(Wildmat, PatternLanguage)
{
    const WildCase cases[] = {
        {"", "*", 1},
        {"anything", "*", 1},
        {"", "", 1},
        {"a", "", 0},
        {"", "?", 0},
        {"ab", "a?", 1},
        {"a", "a?", 0},
        {"abc", "a?", 0},
        // literals ignore case, class members do not
        {"Comp.Lang.C", "comp.lang.c", 1},
        {"comp.lang.c", "COMP.*", 1},
        {"a", "[a-z]", 1},
        {"A", "[a-z]", 0},
        {"abc", "[a-z]*", 1},
        {"Abc", "[a-z]*", 0},
        {"1bc", "[a-z]*", 0},
        {"A", "[^a-z]", 1},
        {"q", "[^a-z]", 0},
        // quoting and a trailing backslash
        {"*", "\\*", 1},
        {"a", "\\*", 0},
        {"A", "\\a", 1},
        {"a", "a\\", 0},
        {"a\\", "a\\", 0},
        {"", "\\", 0},
        {"ab", "*\\", 0},
        // class syntax: "]" and "-" as first member, "-" before "]", unclosed
        {"]", "[]]", 1},
        {"]", "[^]]", 0},
        {"x", "[^]]", 1},
        {"-", "[-a]", 1},
        {"-", "[a-]", 1},
        {"b", "[a-]", 0},
        {"^", "[]^]", 1},
        {"_", "[]-a]", 1},          // range from "]" to "a"
        {"m", "[z-a]", 0},
        {"5", "[0-9]", 1},
        {"\\", "[\\]", 1},
        {"b", "[abc", 1},
        {"d", "[abc", 0},
        {"x", "[^abc", 1},
        {"x", "[", 0},
        {"x", "[^", 1},
        {"bc", "[ab]c", 1},
        // bytes above 127 compare as unsigned
        {"\xe9", "[\x80-\xff]", 1},
        {"a", "[\x80-\xff]", 0},
        {"\xe9", "[^a-z]", 1},
        {"\xe9t\xe9", "?t\xe9", 1},
        // stars
        {"abcbd", "*b*d", 1},
        {"abcbe", "*b*d", 0},
        {"news.admin", "news.*", 1},
        {"news", "news.*", 0},
        {"news.", "news.*", 1},
        {"abc", "a**c", 1},
        {"ac", "a*c", 1},
        {"aXbXc", "a*b*c", 1},
        {"aXbXd", "a*b*c", 0},
        {"mississippi", "m*iss*ppi", 1},
        {"mississippi", "m*iss*ppx", 0},
        {"ab", "*?*?*", 1},
        {"a", "*?*?*", 0},
    };
    for (const WildCase &c : cases)
        EXPECT_EQ(wildmat(c.text, c.pattern), c.want) << "'" << c.text << "' vs '" << c.pattern << "'";
}

TEST(Wildmat, CoreAbortResult)
{
    // wildmat_core tells two failures apart: -1 when the text runs out while pattern remains, and
    // 0 for a plain mismatch; "abc" against "ab" is 0 because the pattern ends with text left
    // over.
    EXPECT_EQ(wildmat_core("ab", "abc"), -1);     // text ran out
    EXPECT_EQ(wildmat_core("", "a"), -1);
    EXPECT_EQ(wildmat_core("abc", "ab"), 0);
    EXPECT_EQ(wildmat_core("xyz", "a*"), 0);
    // The star tries "bc", "c" and the empty remainder in turn; the last reaches the end of the
    // text with "d" still to match, so the abort result -1 comes back.
    EXPECT_EQ(wildmat_core("abc", "*d"), -1);
    EXPECT_EQ(wildmat_core("", "*a"), -1);
    EXPECT_EQ(wildmat_core("abc", "a*c"), 1);
}

// The pattern language written as directly as possible, recursing at stars.
int reference(const unsigned char *t, const unsigned char *p)
{
    // Returns 1 on a match, 0 on a mismatch and -1 once the text is used up before the pattern,
    // the three results wildmat_core is checked for.
    for (; *p; t++, p++) {
        // A star may still match the empty rest, so only other pattern characters abort at the end
        // of the text.
        if (!*t && *p != '*')
            return -1;
        switch (*p) {
        case '?':
            break;
        case '*': {
            // A run of stars acts as one, so "a**c" is handled as "a*c".
            while (p[1] == '*')
                p++;
            p++;
            if (!*p)
                return 1;
            if (!*t)
                return -1;
            // Each start position for the rest of the pattern is tried in order; a -1 from any of
            // them is passed straight up, since a later start leaves even less text.
            for (; *t; t++) {
                int r = reference(t, p);
                if (r != 0)
                    return r;
            }
            return -1;
        }
        case '[': {
            const unsigned char *q = p + 1;
            bool neg = *q == '^';
            if (neg)
                q++;
            bool hit = false;
            // The flag lets a "]" directly after "[" or "[^" be a member, so "[]]" matches "]".
            for (bool first = true; *q && (first || *q != ']'); first = false) {
                // A "-" forms a range only when a character other than "]" follows it: "[a-]"
                // holds "a" and "-", while "[]-a]" is the range from "]" to "a". Members are
                // compared as unsigned bytes and with case.
                if (q[1] == '-' && q[2] && q[2] != ']') {
                    hit |= q[0] <= *t && *t <= q[2];
                    q += 3;
                } else {
                    hit |= *q == *t;
                    q++;
                }
            }
            // A class matches when a member was hit and it is not negated, or when none was hit
            // and it is.
            if (hit == neg)
                return 0;
            // An unclosed class runs to the end of the pattern; stepping back one makes the loop's
            // p++ land on the terminator rather than past it, so "[^" against "x" ends with both
            // at their NUL and matches.
            p = *q ? q : q - 1;
            break;
        }
        // A trailing backslash never matches; otherwise it makes the next character a literal,
        // compared without case like any other.
        case '\\':
            if (!p[1])
                return 0;
            p++;
            [[fallthrough]];
        default:
            if (tolower(*p) != tolower(*t))
                return 0;
        }
    }
    // The pattern is used up, so it matches only if the text is too.
    return *t == 0;
}

TEST(Wildmat, AgreesWithRecursiveMatcher)
{
    // A fixed seed makes each failure reproducible from the message printed with it.
    std::mt19937 rng(12345);
    const char pat_chars[] = "ab*?[]^-\\A";
    const char text_chars[] = "abA-]^\\";
    auto make = [&](const char *alphabet, size_t n, size_t maxlen) {
        // The length runs from 0 to maxlen, so empty texts and patterns occur.
        std::string s(rng() % (maxlen + 1), ' ');
        for (char &c : s)
            c = alphabet[rng() % n];
        return s;
    };
    for (int i = 0; i < 200000; i++) {
        // Subtracting one from sizeof keeps the terminating NUL out of the alphabet.
        std::string p = make(pat_chars, sizeof pat_chars - 1, 9);
        std::string t = make(text_chars, sizeof text_chars - 1, 8);
        int want = reference((const unsigned char *)t.c_str(), (const unsigned char *)p.c_str());
        // ASSERT stops at the first disagreement, and the -1 results are compared too, not only
        // matches.
        ASSERT_EQ(wildmat_core(t.c_str(), p.c_str()), want) << "'" << t << "' vs '" << p << "'";
    }
}

// Patterns from clients: many stars against long texts must finish (a
// split-every-way matcher would not) and must not recurse per star.
TEST(Wildmat, ManyStarsFinish)
{
    // 4000 'a's: p1 needs 60 of them, p2 2000 and p3 1000, so each pattern fits except for a final
    // character the text lacks.
    std::string text(4000, 'a');
    std::string p1;
    for (int i = 0; i < 60; i++)
        p1 += "*a";
    EXPECT_EQ(wildmat(text.c_str(), (p1 + "b").c_str()), 0);
    EXPECT_EQ(wildmat(text.c_str(), (p1 + "*").c_str()), 1);
    std::string p2;
    for (int i = 0; i < 2000; i++)
        p2 += "*?";
    EXPECT_EQ(wildmat(text.c_str(), (p2 + "b").c_str()), 0);
    EXPECT_EQ(wildmat(text.c_str(), p2.c_str()), 1);
    std::string p3;
    for (int i = 0; i < 1000; i++)
        p3 += "*[a]";
    EXPECT_EQ(wildmat(text.c_str(), (p3 + "[^a]").c_str()), 0);
    // Neither plain item matches a text without "b" or "c", and an exclusion alone adds nothing,
    // so the group is not in the list.
    std::string list = p1 + "b," + p1 + "c,!" + p1 + "d";
    EXPECT_EQ(ngmatch(text.c_str(), list.c_str()), 0);
    // restreql takes the pattern first and the text second, the reverse of wildmat.
    EXPECT_EQ(restreql((p1 + "b").c_str(), text.c_str()), 0);
    EXPECT_EQ(restreql((p1 + "*").c_str(), text.c_str()), 1);
}

struct ListCase {
    const char *group;
    const char *list;
    int want;
};

TEST(Ngmatch, ListsWithExclusions)
{
    // These cases show an exclusion winning on either side of a matching item, lists of only
    // exclusions matching nothing, and an empty list matching every name.
    const ListCase cases[] = {
        {"comp.lang.c", "comp.*,!comp.os.*", 1},
        {"comp.os.linux", "comp.*,!comp.os.*", 0},
        {"alt.test", "comp.*,!comp.os.*", 0},
        {"comp.lang.c", "!comp.os.*,comp.*", 1},
        {"comp.os.linux", "!comp.os.*,comp.*", 0},
        {"comp.x", "!comp.*,!alt.*", 0},
        {"misc.x", "!comp.*,!alt.*", 0},
        {"anything", "", 1},
        {"", "", 1},
        {"", "a,,b", 1},            // empty item matches only the empty name
        {"a", "a,,b", 1},
        {"c", "a,,b", 0},
        {"", "a,", 0},              // trailing comma adds no item
        {"a", "a,", 1},
        {"", ",a", 1},
        {"a", " a", 0},             // blanks belong to the patterns
        {" a", " a", 1},
        {"x.test", "*,!*.test", 0},
        {"x", "*,!*.test", 1},
        {"x", "!", 0},
        {"COMP.x", "comp.*", 1},
        {"a,b", "a\\,b", 0},        // a comma always separates
    };
    for (const ListCase &c : cases)
        EXPECT_EQ(ngmatch(c.group, c.list), c.want) << "'" << c.group << "' in '" << c.list << "'";
}

TEST(Restreql, CaseSensitiveStarOnly)
{
    // Only "*" is special here: "?" and "[...]" match themselves, and letters compare with case.
    const WildCase cases[] = {
        // {text, pattern, want}
        {"comp.lang", "comp.*", 1},
        {"Comp.lang", "comp.*", 0},
        {"", "*", 1},
        {"", "**", 1},
        {"", "", 1},
        {"", "a*", 0},
        {"ab", "a?", 0},
        {"a?", "a?", 1},
        {"a", "[a]", 0},
        {"[a]", "[a]", 1},
        {"x.c", "*.c", 1},
        {"abxbc", "a*b*c", 1},
        {"abxbd", "a*b*c", 0},
        {"abc", "abc*", 1},
        {"abcd", "abc", 0},
    };
    for (const WildCase &c : cases)
        EXPECT_EQ(restreql(c.pattern, c.text), c.want) << "'" << c.text << "' vs '" << c.pattern << "'";
}

}  // namespace
