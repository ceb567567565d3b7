// Command words and string helpers: word lists (split, refilled, moved, none
// or empty), exact membership, bounded joining, format checks, and cutting
// originators of the three accepted forms.
#include "server/words.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Plain strings, so gtest compares content and prints lists on failure.
typedef std::vector<std::string> Words;

// Walks a word_list, which yields const char pointers, and copies each word.
Words words_of(const word_list &list)
{
    Words out;
    for (const char *w : list)
        out.push_back(w);
    return out;
}

// A null line gives no words but still a list with items. The last case, "y", follows a six-word
// line and shows that nothing is left over from it.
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
        {"x", {"x"}},
        {"a  bb\t\tccc dddd\teeeee ffffff", {"a", "bb", "ccc", "dddd", "eeeee", "ffffff"}},
        {"y", {"y"}},                              // after a longer line
    };
    // One list serves every line, as the connection thread's does: each call
    // replaces what the list held.
    word_list words;
    for (const auto &c : cases) {
        int n = parsit(c.text, &words);
        ASSERT_NE(words.items(), nullptr);
        EXPECT_EQ(n, (int)c.want.size());
        EXPECT_EQ(words.size(), n);
        EXPECT_EQ(words_of(words), c.want) << (c.text ? c.text : "(null)");
        // The items array ends with a null pointer after the n words.
        EXPECT_EQ(words.items()[n], nullptr);
    }
}

TEST(Parsit, LeavesTextAlone)
{
    const char text[] = " a  b ";
    char copy[sizeof text];
    memcpy(copy, text, sizeof text);
    word_list words;
    EXPECT_EQ(parsit(copy, &words), 2);
    EXPECT_EQ(memcmp(copy, text, sizeof text), 0);
    // The words point into the list's own copy, not into the caller's text.
    EXPECT_NE(words[0], copy + 1);                      // the list's own copy
}

TEST(WordList, ItemsSurviveAMove)
{
    word_list words;
    parsit("GROUP comp.lang.c", &words);
    word_list moved = std::move(words);
    EXPECT_EQ(words_of(moved), (Words{"GROUP", "comp.lang.c"}));
    std::vector<word_list> held;
    held.push_back(std::move(moved));
    // Forty additions make the vector move its elements, held[0] included. Its words must stay
    // readable afterwards, so they cannot point into storage that moves with the object.
    for (int i = 0; i < 40; i++)                        // the vector moves its lists
        parsit("x", &held.emplace_back());
    EXPECT_EQ(words_of(held[0]), (Words{"GROUP", "comp.lang.c"}));
    held[0].clear();
    EXPECT_TRUE(held[0].none());
    EXPECT_EQ(held[0].size(), 0);
}

TEST(GetNglist, CommasBecomeBlanks)
{
    char text[] = "comp.a,,comp.b,";
    word_list words;
    EXPECT_EQ(get_nglist(&words, text), 2);
    EXPECT_EQ(words_of(words), (Words{"comp.a", "comp.b"}));
    EXPECT_STREQ(text, "comp.a  comp.b ");
    char none[] = ",,";
    // Unlike arg_list, a list with no groups still has items: an array holding only the
    // terminator.
    EXPECT_EQ(get_nglist(&words, none), 0);
    EXPECT_FALSE(words.none());
    EXPECT_EQ(words.items()[0], nullptr);
}

TEST(ArgList, BlankTextGivesNone)
{
    word_list list;
    // A new list has no items at all.
    EXPECT_TRUE(list.none());
    EXPECT_EQ(list.items(), nullptr);
    EXPECT_EQ(arg_list("  world local\t ", &list), 2);
    EXPECT_EQ(words_of(list), (Words{"world", "local"}));
    EXPECT_EQ(list.items()[2], nullptr);
    // Blank or null text leaves the list with no items, not an empty array.
    EXPECT_EQ(arg_list(" \t ", &list), 0);
    EXPECT_TRUE(list.none());
    EXPECT_EQ(arg_list("x", &list), 1);
    EXPECT_EQ(arg_list(nullptr, &list), 0);
    EXPECT_TRUE(list.none());
}

// Separators are not trimmed, so empty and blank-led items stay. Empty or null text gives zero
// items, but the list still has an array.
TEST(SplitWords, KeepsEmptyItemsOfACopy)
{
    const struct {
        const char *text;
        int sep;
        Words want;
    } cases[] = {
        {"a,,b,", ',', {"a", "", "b", ""}},
        {"world, local", ',', {"world", " local"}},
        {"", ',', {}},
        {nullptr, ',', {}},
    };
    word_list list;
    for (const auto &c : cases) {
        EXPECT_EQ(split_words(c.text, c.sep, &list), (int)c.want.size());
        EXPECT_FALSE(list.none());
        EXPECT_EQ(words_of(list), c.want) << (c.text ? c.text : "(null)");
    }
    // '!' separates the words, empty items are dropped, and "(x)" yields "x".
    EXPECT_EQ(split_path_words("!a.b!!c-d (x)!", &list), 3);
    EXPECT_EQ(words_of(list), (Words{"a.b", "c-d", "x"}));
}

// Matching is exact and case-sensitive: prefixes and the empty string do not match. A null pointer
// and a list with no items both give 0.
TEST(InList, ExactComparison)
{
    word_list words;
    parsit("Foo bar", &words);
    EXPECT_EQ(in_list("bar", words), 1);
    EXPECT_EQ(in_list("foo", words), 0);
    EXPECT_EQ(in_list("Fo", words), 0);
    EXPECT_EQ(in_list("", words), 0);
    EXPECT_EQ(in_list("bar", nullptr), 0);
    word_list none;
    EXPECT_EQ(in_list("bar", none), 0);
    arg_list("site1 site2", &words);
    // Also accepts the items array on its own.
    EXPECT_EQ(in_list("site2", words.items()), 1);
}

TEST(FileGlue, JoinsWithinTheDestination)
{
    char dest[9];
    // "dir/name" is 8 characters plus the terminator, so it just fits in 9 bytes and not in
    // small's 8.
    EXPECT_EQ(file_glue(dest, sizeof dest, "dir", '/', "name"), dest);
    EXPECT_STREQ(dest, "dir/name");
    char small[8] = "xxxxxxx";
    EXPECT_EQ(file_glue(small, sizeof small, "dir", '/', "name"), nullptr);
    // On failure the destination is left as an empty string and nullptr is returned.
    EXPECT_STREQ(small, "");
    EXPECT_EQ(file_glue(dest, sizeof dest, "", '/', ""), dest);
    EXPECT_STREQ(dest, "/");
}

// Returns the number of %s conversions. Any other conversion, a width such as %5s or a lone
// trailing % gives -1, while %% is literal text: "%%s" counts 0 and "%%%s" counts 1.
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

// The expected address and name are compared only when rc is 0.
struct OrigCase {
    const char *text;
    int rc;
    const char *addr;
    const char *name;
};

TEST(GetOriginator, Forms)
{
    // Quotes around a name are removed and one level of parentheses is taken off a comment;
    // backslashes stay in the result. Leading blanks, text after the address or comment, and
    // anything left unclosed are refused.
    const OrigCase cases[] = {
        {"user@host", 0, "user@host", ""},
        {"Joe Bloggs <joe@host>", 0, "joe@host", "Joe Bloggs"},
        {"\"Joe Bloggs\" <joe@host>", 0, "joe@host", "Joe Bloggs"},
        {"Joe \t<joe@host>", 0, "joe@host", "Joe"},
        {"joe@host (Joe Bloggs)", 0, "joe@host", "Joe Bloggs"},
        {"joe@host  \t(Joe)", 0, "joe@host", "Joe"},
        {"\"\" <a@b>", 0, "a@b", ""},
        {"", 0, "", ""},
        // the other mailbox forms of RFC 5322, and comments anywhere
        {"<joe@host>", 0, "joe@host", ""},
        {"<joe@host> (Joe)", 0, "joe@host", "Joe"},
        {"\"Bloggs, Joe (Jr) <x>\" <joe@host>", 0, "joe@host", "Bloggs, Joe (Jr) <x>"},
        {"\"J \\\"Q\\\" B\" <joe@host>", 0, "joe@host", "J \\\"Q\\\" B"},
        {"\"joe smith\"@host", 0, "\"joe smith\"@host", ""},
        {"Joe (x) <a@b>", 0, "a@b", "Joe (x)"},
        {"Joe <a@b> (x)", 0, "a@b", "Joe"},
        {"joe@host (Joe) ", 0, "joe@host", "Joe"},
        {"a@b (x <y>)", 0, "a@b", "x <y>"},
        {"a (b (c))", 0, "a", "b (c)"},
        {"a@b (x \\) y)", 0, "a@b", "x \\) y"},
        {"(Joe) joe@host", 0, "joe@host", "Joe"},
        // refused
        {"Joe <joe@host> x", -1, nullptr, nullptr},
        {"a@b (x) c", -1, nullptr, nullptr},
        {"Joe <a (b)>", -1, nullptr, nullptr},
        {" joe@host", -1, nullptr, nullptr},
        {"\tjoe@host", -1, nullptr, nullptr},
        {"(Joe)", -1, nullptr, nullptr},
        {"Joe <joe@host", -1, nullptr, nullptr},
        {"joe@host (Joe", -1, nullptr, nullptr},
        {"\"Joe <a@b>", -1, nullptr, nullptr},       // the quote never closes
        {"\" <a@b>", -1, nullptr, nullptr},
        {"a>b", -1, nullptr, nullptr},
        {"a)b", -1, nullptr, nullptr},
        {"Joe <<a>", -1, nullptr, nullptr},
        {"<a@b> <c@d>", -1, nullptr, nullptr},
        {"a@b (x \\", -1, nullptr, nullptr},
    };
    for (const OrigCase &c : cases) {
        // A writable copy, since get_originator terminates the parts inside the text.
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        char *addr = nullptr, *name = nullptr;
        ASSERT_EQ(get_originator(buf.data(), &addr, &name), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(addr, c.addr) << c.text;
            EXPECT_STREQ(name, c.name) << c.text;
        }
    }
    // Null text is refused even with no out pointers.
    EXPECT_EQ(get_originator(nullptr, nullptr, nullptr), -1);
}

TEST(GetOriginator, UnwantedPartIsNotCut)
{
    char text[] = "Joe <a@b>";
    char *addr = nullptr;
    ASSERT_EQ(get_originator(text, &addr, nullptr), 0);
    EXPECT_STREQ(addr, "a@b");
    // With no name pointer, only the address is terminated: the ">" becomes the end of the string
    // and the name part stays as it was.
    EXPECT_STREQ(text, "Joe <a@b");                      // the name side stays whole

    char text2[] = "Joe <a@b>";
    char *name = nullptr;
    ASSERT_EQ(get_originator(text2, nullptr, &name), 0);
    EXPECT_STREQ(name, "Joe");
    // "Joe <" is 5 characters, so the address starts at offset 5 and keeps its ">", because it was
    // not asked for.
    EXPECT_STREQ(text2 + 5, "a@b>");                     // the address keeps its ">"

    char text3[] = "a@b (Joe)";
    ASSERT_EQ(get_originator(text3, &addr, nullptr), 0);
    EXPECT_STREQ(addr, "a@b");
    // "a@b (" is also 5 characters; the unrequested name keeps its closing parenthesis.
    EXPECT_STREQ(text3 + 5, "Joe)");
}

}  // namespace
