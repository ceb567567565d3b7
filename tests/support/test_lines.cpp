// The line readers: pieces that fit a buffer (a CR before an LF dropped, also
// across a piece's end, a NUL counted like any character) and whole lines
// however long.
#include "support/lines.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tests/testutil.h"

namespace {

TEST(Lines, PiecesFitTheBuffer)
{
    struct Case { const char *what; std::string in; int size; std::vector<std::string> pieces; };
    const Case cases[] = {
        {"LF and CR LF", "ab\ncd\r\nlast", 16, {"ab\n", "cd\n", "last"}},
        {"a long line in pieces", "abcdefg\n", 4, {"abc", "def", "g\n"}},
        {"CR at a piece's end before an LF", "abc\r\nd\n", 5, {"abc\n", "d\n"}},
        {"CR at a piece's end before text", "abc\rd\n", 5, {"abc\r", "d\n"}},
        {"a NUL counts", std::string("a\0b\n", 4), 16, {std::string("a\0b\n", 4)}},
        {"empty", "", 16, {}},
    };
    for (const Case &c : cases) {
        FILE *f = stream_of(c.in);
        std::vector<std::string> got;
        char buf[16];
        int n;
        while ((n = read_artline(f, buf, c.size)) > 0)
            got.emplace_back(buf, (size_t)n);
        fclose(f);
        EXPECT_EQ(got, c.pieces) << c.what;
    }
}

TEST(Lines, WholeLinesHoweverLong)
{
    const std::string big(20000, 'x');
    FILE *f = stream_of(big + "\r\n\nend");
    whole_line line;
    bool ended = false;
    EXPECT_EQ(read_wholeline(f, &line, &ended), (long)big.size());
    EXPECT_TRUE(ended);
    EXPECT_EQ(std::string(line.text), big);
    EXPECT_EQ(read_wholeline(f, &line, &ended), 0);   // the empty line
    EXPECT_TRUE(ended);
    EXPECT_EQ(read_wholeline(f, &line, &ended), 3);
    EXPECT_FALSE(ended);                              // the last line lacks its LF
    EXPECT_STREQ(line.text, "end");
    EXPECT_EQ(read_wholeline(f, &line, &ended), -1);
    fclose(f);
    line.shrink(1 << 20);
    EXPECT_NE(line.text, nullptr);                    // within the room kept
    line.shrink(64);
    EXPECT_EQ(line.text, nullptr);
    EXPECT_EQ(line.cap, 0u);
}

}  // namespace
