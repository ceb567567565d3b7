// Splitters that cut a text in place, base-52 packing, and the byte-array
// arithmetic of the UUCP name mapper (overflow, carries, 64-bit steps).
#include "support/split.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Splits a writable copy and returns the elements; also checks that every
// element lies inside the copy.
std::vector<std::string> run_split(const char *in, bool path, int sep = ',')
{
    std::vector<char> buf;
    char *text = nullptr;
    if (in) {
        buf.assign(in, in + strlen(in) + 1);
        text = buf.data();
    }
    string_list list = path ? split_pathline(text) : split_list(text, sep);
    EXPECT_NE(list, nullptr);
    std::vector<std::string> out;
    for (char **e = list; e && *e; e++) {
        EXPECT_TRUE(*e >= buf.data() && *e < buf.data() + buf.size());
        out.push_back(*e);
    }
    free(list);
    return out;
}

struct SplitCase {
    const char *in;
    int sep;
    std::vector<std::string> want;
};

TEST(SplitList, FieldsIncludingEmptyOnes)
{
    const SplitCase cases[] = {
        {"a,,b,", ',', {"a", "", "b", ""}},
        {nullptr, ',', {}},
        {"", ',', {}},
        {"abc", ',', {"abc"}},
        {",", ',', {"", ""}},
        {",a", ',', {"", "a"}},
        {"a b", ',', {"a b"}},
        {"a\xff" "b", 0xff, {"a", "b"}},
        {"a\xff" "b", '\xff', {"a", "b"}},   // a plain char separator above 127
        {"a:b:c", ':', {"a", "b", "c"}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(run_split(c.in, false, c.sep), c.want) << (c.in ? c.in : "(null)");
}

TEST(SplitList, ElementZeroIsTheText)
{
    char text[] = "x,y";
    string_list list = split_list(text, ',');
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], text);
    EXPECT_EQ(list[1], text + 2);
    EXPECT_EQ(text[1], '\0');
    free(list);
}

TEST(SplitPathline, HostNames)
{
    const SplitCase cases[] = {
        {"a!b!c", 0, {"a", "b", "c"}},
        {"!a!!b!", 0, {"a", "b"}},
        {"news.x-y_z!foo", 0, {"news.x-y_z", "foo"}},
        {"a@b:c/d%e f\tg", 0, {"a", "b", "c", "d", "e", "f", "g"}},
        {"!!!", 0, {}},
        {"", 0, {}},
        {nullptr, 0, {}},
        {"\xe9" "a!b\xe9", 0, {"a", "b"}},
        {"single", 0, {"single"}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(run_split(c.in, true), c.want) << (c.in ? c.in : "(null)");
}

TEST(Radixpack, Vectors)
{
    EXPECT_EQ(strlen(radixtbl), 52u);
    const struct {
        uint32_t n;
        const char *want;
    } cases[] = {
        {0, "0"}, {51, "z"}, {52, "10"}, {2703, "zz"}, {2704, "100"},
        {4294967295u, "CHPgSv"}, {1765432100u, "4dRhTJ"},
    };
    for (const auto &c : cases) {
        char buf[RADIXPACK_SIZE];
        memset(buf, 'X', sizeof buf);
        EXPECT_STREQ(radixpack(c.n, buf), c.want) << c.n;
    }
}

typedef std::vector<unsigned char> Bytes;

TEST(ByteArith, AddCarriesAndOverflows)
{
    Bytes n = {255, 255, 255};
    EXPECT_EQ(bignum_add(n.data(), 1, 3), 0);
    EXPECT_EQ(n, (Bytes{0, 0, 0}));

    n = {0, 0, 0xff};
    EXPECT_EQ(bignum_add(n.data(), 0x1234, 3), 1);    // an addend wider than a byte
    EXPECT_EQ(n, (Bytes{0x00, 0x13, 0x33}));

    n = {0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(bignum_add(n.data(), 0xffffffffu, 5), 1); // the sum needs more than 32 bits
    EXPECT_EQ(n, (Bytes{1, 0xff, 0xff, 0xff, 0xfe}));

    EXPECT_EQ(bignum_add(n.data(), 0, 0), 1);
    EXPECT_EQ(bignum_add(n.data(), 5, 0), 0);
}

TEST(ByteArith, MultiplyCarriesAndOverflows)
{
    Bytes n = {0, 1, 0};
    EXPECT_EQ(bignum_multiply(n.data(), 256, 3), 1);
    EXPECT_EQ(n, (Bytes{1, 0, 0}));
    EXPECT_EQ(bignum_multiply(n.data(), 256, 3), 0);

    // 0xff * 0xffffffff = 0xfeffffff01: the byte product exceeds 32 bits.
    n = Bytes(8, 0);
    n[7] = 0xff;
    EXPECT_EQ(bignum_multiply(n.data(), 0xffffffffu, 8), 1);
    EXPECT_EQ(n, (Bytes{0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x01}));
}

TEST(ByteArith, DivideRemaindersAndZero)
{
    Bytes n = {0, 0, 0};
    unsigned int rem = 99;
    EXPECT_EQ(bignum_divide(n.data(), 7, &rem, 3), 0);
    EXPECT_EQ(rem, 0u);

    n = {1, 0};
    EXPECT_EQ(bignum_divide(n.data(), 7, &rem, 2), 1);
    EXPECT_EQ(rem, 4u);                               // 256 = 7 * 36 + 4
    EXPECT_EQ(n, (Bytes{0, 36}));

    // remainder * 256 exceeds 32 bits with a large divisor
    n = Bytes(8, 0xff);
    EXPECT_EQ(bignum_divide(n.data(), 0xffffffffu, &rem, 8), 1);
    EXPECT_EQ(rem, 0u);
    EXPECT_EQ(n, (Bytes{0, 0, 0, 1, 0, 0, 0, 1}));

    n = {1, 2};
    EXPECT_EQ(bignum_divide(n.data(), 0, &rem, 2), 0);  // no division by zero
    EXPECT_EQ(n, (Bytes{1, 2}));
}

// The mapper's use: build a number from base-88 digits by multiplying and
// adding, then take the digits back by dividing, least significant first.
TEST(ByteArith, DigitsRoundTrip)
{
    const unsigned digits[] = {5, 87, 0, 42, 1, 86, 13, 77, 3, 0, 64, 19};
    Bytes n(20, 0);
    for (unsigned d : digits) {
        ASSERT_EQ(bignum_multiply(n.data(), 88, 20), 1);
        ASSERT_EQ(bignum_add(n.data(), d, 20), 1);
    }
    std::vector<unsigned> back;
    unsigned rem;
    while (bignum_divide(n.data(), 88, &rem, 20))
        back.push_back(rem);
    std::vector<unsigned> want(std::rbegin(digits), std::rend(digits));
    EXPECT_EQ(back, want);
}

}  // namespace
