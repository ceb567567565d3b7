// Date conversions: the 12-digit form both ways and the 14-digit one, the header forms getadate
// reads (zones, numeric dates, implied years, out-of-range years), zone and
// month lookups, and local wall-clock time under fixed zone rules.
#include "support/dates.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace {

const long JAN27_1997_NOON = 854366400;       // Mon, 27 Jan 1997 12:00:00 GMT
const long JAN27_1997 = 854323200;            // the same day at midnight
const long Y2000 = 946684800;

TEST(Dtol, TwelveAndFourteenDigitForms)
{
    const struct {
        const char *text;
        long want;
    } cases[] = {
        {"700101000000", 0},
        {"970127120000", JAN27_1997_NOON},
        {"000101000000", Y2000},
        {"991231240000", Y2000},              // hour 24 is the next day
        {"971231240000", 883612800},
        {"000229000000", 951782400},
        {"970231000000", 857347200},          // 31 Feb carries into March
        {"370101000000", 2114380800},         // 2037
        {"380119031407", INT32_MAX},
        {"380119031408", -1},                 // beyond signed 32-bit time
        {"690101000000", -1},                 // 2069
        {"97012712000", -1},
        {"9701271200000", -1},
        {"9701271200a0", -1},
        {" 70101000000", -1},
        {"+70101000000", -1},
        {"", -1},
        {"970027120000", -1},
        {"971327120000", -1},
        {"970100120000", -1},
        {"970132120000", -1},
        {"970127250000", -1},
        {"970127126000", -1},
        {"970127120060", -1},
        // A four-digit year, 1970 included; before 1970 is the first time value.
        {"19970127120000", JAN27_1997_NOON},
        {"19700101000000", 0},
        {"20000101000000", Y2000},
        {"19991231240000", Y2000},
        {"20380119031407", INT32_MAX},
        {"20380119031408", -1},
        {"20690101000000", -1},
        {"19691231235959", 0},
        {"00010101000000", 0},
        {"19971327120000", -1},
        {"1997012712000", -1},
        {"199701271200000", -1},
        {"199x0127120000", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dtol(c.text), c.want) << c.text;
    EXPECT_EQ(dtol(nullptr), -1);
}

TEST(Ltod, FormAndRoundTrip)
{
    char buf[LTOD_SIZE];
    EXPECT_STREQ(ltod(0, buf), "700101000000");
    EXPECT_STREQ(ltod(JAN27_1997_NOON, buf), "970127120000");
    EXPECT_STREQ(ltod(1341100799, buf), "120630235959");
    EXPECT_STREQ(ltod(INT32_MAX, buf), "380119031407");
    for (int64_t t = 0; t <= INT32_MAX; t += 2147483 + 86399) {
        ltod((long)t, buf);
        ASSERT_EQ(dtol(buf), t) << buf;
    }
}

struct DateCase {
    const char *text;
    long want;
};

TEST(Getadate, HeaderForms)
{
    const DateCase cases[] = {
        {"Mon, 27 Jan 1997 12:00:00 GMT", JAN27_1997_NOON},
        {"Mon, 27 Jan 1997 12:00:00 gmt", JAN27_1997_NOON},
        {"Mon, 27 Jan 1997 12:00:00 +0530", JAN27_1997_NOON - 19800},
        {"Mon, 27 Jan 1997 12:00:00 -0800", JAN27_1997_NOON + 28800},
        {"Mon, 27 Jan 1997 12:00:00 -0330", JAN27_1997_NOON + 12600},
        {"Mon, 27 Jan 1997 12:00:00 +0000", JAN27_1997_NOON},
        {"Mon, 27 Jan 1997 12:00:00 XYZ", JAN27_1997_NOON},   // unknown zone counts 0
        {"27 Jan 1997 12:00:00 EST", JAN27_1997_NOON + 18000},
        {"27 Jan 1997 12:00:00 ndt", JAN27_1997_NOON + 9000},
        {"27 Jan 97 12:00 GMT", JAN27_1997_NOON},
        {"27 JANUARY 1997", JAN27_1997},
        {"27,Jan,\t1997", JAN27_1997},
        {"Jan 27 1997", JAN27_1997},
        {"Mon, 27 Jan 1997 11:60:00", JAN27_1997_NOON},       // minute 60 carries
        {"31 Apr 1997", 862444800},                           // 1 May
        {"1 Jan 1970 00:00:01 GMT", 1},                       // 1970 as written
        {"1 Jan 100", Y2000},                                 // years since 1900
        {"1 Jan 00", 0},                                      // a year read as 0 is no year
        {"27 Jan 2005", 1106784000},
        {"19 Jan 2038 03:14:07 GMT", INT32_MAX},
        // numeric dates
        {"01/27/97", JAN27_1997},
        {"27/01/97", JAN27_1997},                             // first above 12: day first
        {"27/01/05", 1106784000},
        {"1997/01/27", JAN27_1997},
        {"27.01.1997", JAN27_1997},
        {"01.27.1997", JAN27_1997},                           // second above 12: month first
        {"01/27/97 12:00:00 +0100", JAN27_1997_NOON - 3600},
        {"9701271200", JAN27_1997_NOON},
        // only the first six tokens count: the time here is token 7
        {"a b c 27 Jan 1997 12:00:00 EST", JAN27_1997},
        // a zone that does not follow the time token is not seen
        {"EST 27 Jan 1997 12:00:00", JAN27_1997_NOON},
        // no date
        {"", 0},
        {"   ", 0},
        {"Jan", 0},
        {"27-Jan-1997", 0},
        {"Mon Jan 27 12:00:00 1997", 0},                      // day read from "Mon"
        {"0 Jan 1997", 0},
        {"hello world", 0},
        // outside signed 32-bit time from 1970 on
        {"19 Jan 2038 03:14:08 GMT", 0},
        {"31 Dec 1969 23:59:59 GMT", 0},
        {"1 Jan 1970 00:30:00 +0100", 0},
        {"1 Jan 1969", 0},
        {"1 Jan 99999999999999", 0},
        {"99999999999999 Jan 1997 99999999999:99999999999:9999999999", 0},
    };
    for (const DateCase &c : cases)
        EXPECT_EQ(getadate(c.text), c.want) << c.text;
    EXPECT_EQ(getadate(nullptr), 0);
}

// Day and month without a year: this year, or the next one when the month
// lies more than one month before the present month.
TEST(Getadate, ImpliedYear)
{
    static const char *const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    for (int m = 1; m <= 12; m++) {
        int year = tm.tm_year + 1900 + (tm.tm_mon > m ? 1 : 0);
        struct tm want = {};
        want.tm_year = year - 1900;
        want.tm_mon = m - 1;
        want.tm_mday = 15;
        std::string text = std::string("Sat, 15 ") + names[m - 1];
        EXPECT_EQ(getadate(text.c_str()), (long)timegm(&want)) << text;
        text = std::string(names[m - 1]) + " 15";
        EXPECT_EQ(getadate(text.c_str()), (long)timegm(&want)) << text;
    }
}

TEST(Zones, EveryRowIsFound)
{
    const struct {
        const char *name;
        int minutes;
    } rows[] = {
        {"acsst", 630},  {"acst", 570},   {"adt", -180},   {"aesst", 660},  {"aest", 600},
        {"ast", -240},   {"awsst", 540},  {"awst", 480},   {"bst", 60},     {"cdt", -300},
        {"cest", 120},   {"cet", 60},     {"cetdst", 120}, {"cst", -360},   {"dnt", 60},
        {"dst", 120},    {"edt", -240},   {"eest", 180},   {"eet", 120},    {"eetdst", 180},
        {"est", -300},   {"gmt", 0},      {"hdt", -540},   {"hst", -600},   {"ist", 120},
        {"jst", 540},    {"mdt", -360},   {"mest", 120},   {"met", 60},     {"metdst", 120},
        {"mst", -420},   {"ndt", -150},   {"nst", -210},   {"pdt", -420},   {"pst", -480},
        {"utc", 0},      {"west", 60},    {"wet", 0},      {"wetdst", 60},  {"ydt", -480},
        {"yst", -540},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(zone_offset(r.name), r.minutes) << r.name;
        std::string upper(r.name);
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        EXPECT_EQ(zone_offset(upper.c_str()), r.minutes) << upper;
    }
    EXPECT_EQ(zone_offset("xyz"), 0);
    EXPECT_EQ(zone_offset(""), 0);
    EXPECT_EQ(zone_offset("es"), 0);
    EXPECT_EQ(zone_offset("estx"), 0);
    EXPECT_EQ(zone_compare("PST", "pst"), 0);
    EXPECT_LT(zone_compare("cet", "cetdst"), 0);
    EXPECT_GT(zone_compare("wet", "West"), 0);
}

TEST(MonthIndex, FirstThreeLetters)
{
    const struct {
        const char *token;
        int want;
    } cases[] = {
        {"Ja", 0}, {"", 0}, {"JANUARY", 1}, {"jan", 1}, {"feb.", 2}, {"Sept", 9},
        {"Mayday", 5}, {"DEC", 12}, {"xyz", 0}, {"ju", 0}, {"jun", 6}, {"jul", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(month_index(c.token), c.want) << c.token;
}

// Local wall-clock time under fixed zone rules; the test program sets TZ,
// which the server itself never does.
class LocalTime : public ::testing::Test {
protected:
    void use_zone(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(LocalTime, StandardAndDaylightOffsets)
{
    use_zone("EST5EDT,M3.2.0,M11.1.0");
    const long july4_1997 = 867974400;        // 1997-07-04 00:00:00 GMT
    EXPECT_EQ(gmt_to_local(JAN27_1997_NOON), JAN27_1997_NOON - 5 * 3600);
    EXPECT_EQ(gmt_to_local(july4_1997), july4_1997 - 4 * 3600);
    EXPECT_EQ(local_to_gmt(JAN27_1997_NOON - 5 * 3600), JAN27_1997_NOON);
    EXPECT_EQ(local_to_gmt(july4_1997 - 4 * 3600), july4_1997);

    use_zone("IST-5:30");
    EXPECT_EQ(gmt_to_local(JAN27_1997_NOON), JAN27_1997_NOON + 19800);
    EXPECT_EQ(local_to_gmt(JAN27_1997_NOON + 19800), JAN27_1997_NOON);

    use_zone("UTC0");
    EXPECT_EQ(gmt_to_local(Y2000), Y2000);
    EXPECT_EQ(local_to_gmt(Y2000), Y2000);
}

TEST_F(LocalTime, RoundTripAwayFromTransitions)
{
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    for (long t = 0; t < INT32_MAX - 86400 * 30; t += 86400 * 7 + 3 * 3600 + 17) {
        struct tm tm;
        time_t tt = t;
        gmtime_r(&tt, &tm);
        if (tm.tm_mon == 2 || tm.tm_mon == 9)     // skip the months with changes
            continue;
        ASSERT_EQ(local_to_gmt(gmt_to_local(t)), t) << t;
    }
}

}  // namespace
