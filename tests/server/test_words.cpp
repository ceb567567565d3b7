// Command words and string helpers: word vectors and word lists (including
// freeing the previous one), exact membership, bounded joining, format
// checks, and cutting originators of the three accepted forms.
#include "server/words.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> words_of(char **vec)
{
    std::vector<std::string> out;
    for (char **w = vec; w && *w; w++)
        out.push_back(*w);
    return out;
}

typedef std::vector<std::string> Words;

TEST(Parsit, SplitsAtBlankAndTabRuns)
{
    const struct {
        const char *text;
        Words want;
    } cases[] = {
        {"\t  word\tsecond", {"word", "second"}},
        {"GROUP  comp.lang.c  ", {"GROUP", "comp.lang.c"}},
        {"", {}},
        {" \t ", {}},
        {"a,b \"c d\"", {"a,b", "\"c", "d\""}},    // nothing quotes
        {nullptr, {}},
    };
    char **vec = nullptr;
    for (const auto &c : cases) {
        int n = parsit(c.text, &vec);
        ASSERT_NE(vec, nullptr);
        EXPECT_EQ(n, (int)c.want.size());
        EXPECT_EQ(words_of(vec), c.want) << (c.text ? c.text : "(null)");
        EXPECT_EQ(vec[n], nullptr);
    }
    // Each call above freed the previous vector (the leak checker of the
    // sanitizer build sees any that was not); the owner frees the last.
    free_words(&vec);
    EXPECT_EQ(vec, nullptr);
}

TEST(Parsit, LeavesTextAlone)
{
    const char text[] = " a  b ";
    char copy[sizeof text];
    memcpy(copy, text, sizeof text);
    char **vec = nullptr;
    EXPECT_EQ(parsit(copy, &vec), 2);
    EXPECT_EQ(memcmp(copy, text, sizeof text), 0);
    free_words(&vec);
}

TEST(GetNglist, CommasBecomeBlanks)
{
    char text[] = "comp.a,,comp.b,";
    char **vec = nullptr;
    EXPECT_EQ(get_nglist(&vec, text), 2);
    EXPECT_EQ(words_of(vec), (Words{"comp.a", "comp.b"}));
    EXPECT_STREQ(text, "comp.a  comp.b ");
    char none[] = ",,";
    EXPECT_EQ(get_nglist(&vec, none), 0);
    EXPECT_EQ(vec[0], nullptr);
    free_words(&vec);
}

TEST(ArgList, WordsInOneCopy)
{
    char **list = nullptr;
    EXPECT_EQ(arg_list("  world local\t ", &list), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(words_of(list), (Words{"world", "local"}));
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(list[1], list[0] + 6);                    // cut in one copy

    EXPECT_EQ(arg_list("world local", &list), 2);       // frees the previous list
    EXPECT_EQ(words_of(list), (Words{"world", "local"}));

    EXPECT_EQ(arg_list(" \t ", &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(arg_list("x", &list), 1);
    EXPECT_EQ(arg_list(nullptr, &list), 0);
    EXPECT_EQ(list, nullptr);
    free_arg_list(&list);                               // harmless on NULL
}

TEST(InList, ExactComparison)
{
    char **vec = nullptr;
    parsit("Foo bar", &vec);
    EXPECT_EQ(in_list("bar", vec), 1);
    EXPECT_EQ(in_list("foo", vec), 0);
    EXPECT_EQ(in_list("Fo", vec), 0);
    EXPECT_EQ(in_list("", vec), 0);
    EXPECT_EQ(in_list("bar", nullptr), 0);
    char **list = nullptr;
    arg_list("site1 site2", &list);
    EXPECT_EQ(in_list("site2", list), 1);
    free_words(&vec);
    free_arg_list(&list);
}

TEST(FileGlue, JoinsWithinTheDestination)
{
    char dest[9];
    EXPECT_EQ(file_glue(dest, sizeof dest, "dir", '/', "name"), dest);
    EXPECT_STREQ(dest, "dir/name");
    char small[8] = "xxxxxxx";
    EXPECT_EQ(file_glue(small, sizeof small, "dir", '/', "name"), nullptr);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(file_glue(dest, sizeof dest, "", '/', ""), dest);
    EXPECT_STREQ(dest, "/");
}

TEST(StringsInFormat, CountsOnlyPercentS)
{
    const struct {
        const char *fmt;
        int want;
    } cases[] = {
        {"%s %s %%", 2}, {"uux - -r %s!rnews", 1}, {"%d", -1}, {"", 0}, {"%%", 0},
        {"%%s", 0}, {"abc%", -1}, {"%s%", -1}, {"100%% %s", 1}, {"%5s", -1}, {"%%%s", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strings_in_format(c.fmt), c.want) << c.fmt;
}

struct OrigCase {
    const char *text;
    int rc;
    const char *addr;
    const char *name;
};

TEST(GetOriginator, Forms)
{
    const OrigCase cases[] = {
        {"user@host", 0, "user@host", ""},
        {"Joe Bloggs <joe@host>", 0, "joe@host", "Joe Bloggs"},
        {"\"Joe Bloggs\" <joe@host>", 0, "joe@host", "Joe Bloggs"},
        {"Joe \t<joe@host>", 0, "joe@host", "Joe"},
        {"joe@host (Joe Bloggs)", 0, "joe@host", "Joe Bloggs"},
        {"joe@host  \t(Joe)", 0, "joe@host", "Joe"},
        {"\" <a@b>", 0, "a@b", "\""},              // a name of one double quote
        {"\"\" <a@b>", 0, "a@b", ""},
        {"\"Joe <a@b>", 0, "a@b", "\"Joe"},
        {"", 0, "", ""},
        // refused
        {"joe@host (Joe) ", -1, nullptr, nullptr},
        {"Joe <joe@host> x", -1, nullptr, nullptr},
        {"Joe (x) <a@b>", -1, nullptr, nullptr},
        {"Joe <a@b> (x)", -1, nullptr, nullptr},
        {"a@b (x <y>)", -1, nullptr, nullptr},
        {"Joe <a (b)>", -1, nullptr, nullptr},
        {" joe@host", -1, nullptr, nullptr},
        {"\tjoe@host", -1, nullptr, nullptr},
        {"<joe@host>", -1, nullptr, nullptr},
        {"(Joe)", -1, nullptr, nullptr},
        {"Joe <joe@host", -1, nullptr, nullptr},
        {"joe@host (Joe", -1, nullptr, nullptr},
        {"a>b", -1, nullptr, nullptr},
        {"a)b", -1, nullptr, nullptr},
        {"Joe <<a>", -1, nullptr, nullptr},
        {"a (b (c))", -1, nullptr, nullptr},
    };
    for (const OrigCase &c : cases) {
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        char *addr = nullptr, *name = nullptr;
        ASSERT_EQ(get_originator(buf.data(), &addr, &name), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(addr, c.addr) << c.text;
            EXPECT_STREQ(name, c.name) << c.text;
        }
    }
    EXPECT_EQ(get_originator(nullptr, nullptr, nullptr), -1);
}

TEST(GetOriginator, UnwantedPartIsNotCut)
{
    char text[] = "Joe <a@b>";
    char *addr = nullptr;
    ASSERT_EQ(get_originator(text, &addr, nullptr), 0);
    EXPECT_STREQ(addr, "a@b");
    EXPECT_STREQ(text, "Joe <a@b");                      // the name side stays whole

    char text2[] = "Joe <a@b>";
    char *name = nullptr;
    ASSERT_EQ(get_originator(text2, nullptr, &name), 0);
    EXPECT_STREQ(name, "Joe");
    EXPECT_STREQ(text2 + 5, "a@b>");                     // the address keeps its ">"

    char text3[] = "a@b (Joe)";
    ASSERT_EQ(get_originator(text3, &addr, nullptr), 0);
    EXPECT_STREQ(addr, "a@b");
    EXPECT_STREQ(text3 + 5, "Joe)");
}

}  // namespace
