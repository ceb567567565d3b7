// Tests of the character translation: code words, loading pairs into the two
// tables, refused lines and files, and in-place translation of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/xlat.h"
#include "support/platform.h"
#include "tests/testutil.h"

class Xlat : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    int load(const std::string &text)
    {
        write_file(dir / "chartran", text);
        return read_chartrans((dir / "chartran").c_str());
    }
};

TEST(XlatCode, WordsOfEveryForm)
{
    struct { const char *word; unsigned value; } cases[] = {
        {"130", 130}, {"\\202", 130}, {"\\x82", 130}, {"\\X82", 130}, {"\\xA0", 160}, {"\\xa0", 160},
        {"65abc", 65},          // digits up to the first non-digit
        {"\\101x", 65},         // octal up to the first non-octal
        {"\\x4g", 4},           // hex up to the first non-hex
        {"\\x", 0},             // no hex digits
        {"\\8", 0}, {"\\9", 0}, {"\\q", 0}, {"\\", 0},
        {"300", 44},            // modulo 256
        {"\\777", 255},
        {"\\x1ff", 255},
        {"Abc", 'A'},           // a character stands for its byte
        {"\xe9t\xe9", 0xe9},    // first byte only, unsigned
        {"#", '#'},
    };
    for (auto &c : cases)
        EXPECT_EQ(parse_char_code(c.word), c.value) << c.word;
}

TEST_F(Xlat, OnePairTranslatesBothWaysAndNothingElse)
{
    ASSERT_EQ(load("130 132\n"), 0);
    std::string all;
    for (int c = 1; c < 256; c++)
        all += (char)c;
    std::string to_base = all, to_reader = all;
    tran2bse(to_base.data());
    tran2rdr(to_reader.data());
    for (int c = 1; c < 256; c++) {
        unsigned char b = (unsigned char)to_base[c - 1], r = (unsigned char)to_reader[c - 1];
        EXPECT_EQ(b, c == 132 ? 130 : c) << "tran2bse of " << c;
        EXPECT_EQ(r, c == 130 ? 132 : c) << "tran2rdr of " << c;
    }
}

TEST_F(Xlat, CodesInAnyFormLaterLinesWin)
{
    ASSERT_EQ(load("# table\n\\202   \\x84 trailing words\nA B\n  131 \\204\n"), 0);
    EXPECT_EQ(chartran_base(132), 131);        // the later line wins
    EXPECT_EQ(chartran_reader(130), 132);      // the earlier pairing stays this way
    EXPECT_EQ(chartran_reader(131), 132);
    EXPECT_EQ(chartran_base('B'), 'A');
    EXPECT_EQ(chartran_reader('A'), 'B');
    char text[] = "ABBA\x84";
    tran2bse(text);
    EXPECT_STREQ(text, "AAAA\x83");
}

struct RefusalCase {
    const char *name;
    const char *file;            // nullptr: no file
    int result;
    int level;
    const char *line;            // a log line expected at that level
    unsigned base_of_152;        // chartran_base(152) afterwards
};

TEST_F(Xlat, RefusedLinesAndFiles)
{
    ASSERT_EQ(load("150 152\n"), 0);           // earlier state that failures must keep
    const RefusalCase cases[] = {
        {"code modulo 256 below 64", "300 150\n160 152\n", 0, LOG_WARNING, "Will not translate 44", 160},
        {"second code below 64", "65 33\n", 0, LOG_WARNING, "Will not translate 65 to 33", 152},
        {"bad escape gives 0", "\\q 152\n", 0, LOG_WARNING, "Will not translate 0", 152},
        {"one code stops loading", "140 152\n145\n150 152\n", -1, LOG_ERR,
         "Error in translation table, need two values", 140},
        {"comments only", "# nothing\n\n   \n", -1, -1, nullptr, 140},
        {"missing file", nullptr, -1, LOG_ERR, nullptr, 140},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        int result = c.file ? load(c.file) : read_chartrans((dir / "absent").c_str());
        EXPECT_EQ(result, c.result);
        if (c.line) {
            EXPECT_TRUE(logged.has(c.line, c.level));
        } else if (c.level >= 0) {
            EXPECT_FALSE(logged.records().empty());
        }
        EXPECT_EQ(chartran_base(152), c.base_of_152);
        EXPECT_EQ(chartran_base(33), 33);      // codes below 64 never change
        EXPECT_EQ(chartran_reader(65), 65);
    }
}
