// Date conversions: the 12-digit form both ways and the 14-digit one, the header forms getadate
// reads (zones, numeric dates, implied years, out-of-range years), zone and
// month lookups, and local wall-clock time under fixed zone rules.
#include "support/dates.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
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

// The one-pass reading of the common form against the general one: whether it
// takes the text, and that what it gives then is what the general reading
// gives. getadate gives the general reading's result either way.
TEST(Getadate, CommonFormAsGeneral)
{
    const struct {
        const char *text;
        bool common;
    } cases[] = {
        {"Thu, 17 Dec 2026 23:36:35 +0000", true},
        {"17 Dec 2026 23:36:35 +0000", true},
        {"Thu, 17 Dec 2026 23:36:35 +0000 (UTC)", true},
        {"Thu, 17 Dec 2026 23:36:35 GMT", true},
        {"Thu, 17 Dec 2026 23:36:35 gmt", true},
        {"Thu, 7 Dec 2026 23:36:35 UT", true},             // no such row: 0
        {"Thu, 07 Dec 2026 23:36:35 EST", true},
        {"thu, 17 DEC 2026 23:36:35 est", true},
        {"SUN, 17 dEc 2026 23:36:35 CetDst", true},
        {"Thu,17 Dec 2026 23:36:35 -0800", true},
        {"Thu 17 Dec 2026 23:36:35 +0530", true},
        {"  Thu, 17 Dec 2026 23:36:35 -0330", true},
        {",Thu,\t17\tDec\t2026\t23:36:35\t+0000", true},
        {"Thu, 17 Dec 2026, 23:36:35, +0000", true},
        {"Mon, 1 Jan 2001 00:00:00 +9999", true},
        {"Fri, 17 Dec 2026 23:36:35 -0000", true},
        {"17 Dec 2026 23:36:35", true},                   // no zone
        {"17 Dec 2026 23:36:35 ,, ", true},
        {"17 Dec 2026 23:36", true},
        {"17 Dec 2026 1:2:3", true},
        {"17 Dec 2026 24:00:00 GMT", true},
        {"17 Dec 2026 99:99:99 GMT", true},
        {"31 Dec 2016 23:59:60 GMT", true},               // a leap second
        {"17 Dec 2026 23:36:35 GMT+1", true},             // a name not in the table
        {"17 Dec 2026 23:36:35 (UTC)", true},
        {"17 Dec 2026 23:36:35 XYZ more words after it all", true},
        {"17 Dec 2026 23:36:35 +0000 x y z w v u t s r q", true},
        // years: two digits, three (since 1900), four with leading zeros
        {"Thu, 17 Dec 26 23:36:35 +0000", true},
        {"Wed, 17 Dec 97 23:36:35 +0000", true},
        {"17 Dec 70 00:00:00 GMT", true},
        {"17 Dec 69 00:00:00 GMT", false},                // 2069
        {"17 Dec 38 00:00:00 GMT", true},
        {"17 Dec 39 00:00:00 GMT", false},
        {"17 Dec 0097 23:36:35", true},
        {"1 Jan 100 00:00:00", true},
        {"1 Jan 1 00:00:00", true},                       // 2001
        {"17 Dec 00 23:36:35", false},                    // a year read as 0
        {"17 Dec 0000 23:36:35", false},
        {"17 Dec 2039 00:00:00 GMT", false},
        {"17 Dec 1969 00:00:00 GMT", false},              // read as 3869
        {"17 Dec 20266 00:00:00 GMT", false},
        // the ends of the range, leap years, days beyond the month
        {"1 Jan 1970 00:00:00 GMT", true},
        {"1 Jan 1970 00:00:00 +0100", true},              // before 1970: 0
        {"1 Jan 1970 00:00:00 -0100", true},
        {"19 Jan 2038 03:14:07 GMT", true},
        {"19 Jan 2038 03:14:08 GMT", true},               // beyond: 0
        {"19 Jan 2038 04:14:07 +0100", true},
        {"31 Dec 2038 23:59:59 GMT", true},
        {"29 Feb 2000 12:00:00 GMT", true},
        {"29 Feb 2001 12:00:00 GMT", true},
        {"29 Feb 2024 12:00:00 GMT", true},
        {"1 Mar 2024 12:00:00 GMT", true},
        {"1 Mar 2023 12:00:00 GMT", true},
        {"31 Feb 2024 12:00:00 GMT", true},
        {"32 Dec 2037 00:00:00 GMT", true},
        {"99 Dec 2038 00:00:00 GMT", true},
        {"0 Dec 2026 23:36:35 GMT", false},
        {"00 Dec 2026 23:36:35 GMT", false},
        {"123 Dec 2026 23:36:35 GMT", false},
        // the time not of the common form
        {"17 Dec 2026", false},
        {"17 Dec 2026 GMT", false},
        {"17 Dec 2026 123:00:00 GMT", false},
        {"17 Dec 2026 23:360:00 GMT", false},
        {"17 Dec 2026 23:36:350 GMT", false},
        {"17 Dec 2026 23:36:35:00 GMT", false},
        {"17 Dec 2026 23:36: GMT", false},
        {"17 Dec 2026 23::35 GMT", false},
        {"17 Dec 2026 :36:35 GMT", false},
        {"17 Dec 2026 23:36:35x GMT", false},
        {"17 Dec 2026 23.36.35 GMT", false},
        // zones not of the common form
        {"17 Dec 2026 23:36:35 +05", false},
        {"17 Dec 2026 23:36:35 +053000", false},
        {"17 Dec 2026 23:36:35 +05:30", false},
        {"17 Dec 2026 23:36:35 +-530", false},
        {"17 Dec 2026 23:36:35 +", false},
        {"17 Dec 2026 23:36:35 +0000(UTC)", false},
        {"17 Dec 2026 23:36:35 +0000\r\n", false},
        {"17 Dec 2026 23:36:35 Europe/Berlin", false},
        {"17 Dec 2026 23:36:35 cetdst1", true},           // seven bytes: 0
        // other shapes
        {"Thursday, 17 Dec 2026 23:36:35 +0000", false},
        {"Thu, 17 December 2026 23:36:35 +0000", false},
        {"Thu, 17 Sept 2026 23:36:35 +0000", false},
        {"Mar, 17 Dec 2026 23:36:35 +0000", false},       // a month first
        {"Xyz, 17 Dec 2026 23:36:35 +0000", false},
        {"Thu17 Dec 2026 23:36:35 +0000", false},
        {"Thu, 17Dec 2026 23:36:35 +0000", false},
        {"Thu, 17 Dec2026 23:36:35 +0000", false},
        {"Thu, 17 Dec 202623:36:35 +0000", false},
        {"Thu, 17-Dec-2026 23:36:35 +0000", false},
        {"Thu, +17 Dec 2026 23:36:35 +0000", false},
        {"Thu, 17 D\xc5" "c 2026 23:36:35 +0000", false},
        {"Thu, 17 D@c 2026 23:36:35 +0000", false},
        {"Thu Dec 17 23:36:35 2026", false},
        {"2026-12-17T23:36:35Z", false},
        {"12/17/26 23:36:35 +0000", false},
        {"Thu", false},
        {"Thu, ", false},
        {"", false},
        {"   ", false},
    };
    for (const auto &c : cases) {
        long want = getadate_general(c.text);
        long t = -1;
        bool common = getadate_common(c.text, &t);
        EXPECT_EQ(common, c.common) << c.text;
        if (common) {
            EXPECT_EQ(t, want) << c.text;
        }
        EXPECT_EQ(getadate(c.text), want) << c.text;
    }
    long t;
    EXPECT_FALSE(getadate_common(nullptr, &t));
    // Longer than the general reading copies on the stack.
    std::string longer = "Thu, 17 Dec 2026 23:36:35 -0500 " + std::string(300, 'x');
    ASSERT_TRUE(getadate_common(longer.c_str(), &t));
    EXPECT_EQ(t, getadate_general(longer.c_str()));
    EXPECT_EQ(t, 1797550595 + 5 * 3600);
}

// Every day of every month from 1970 to 2038, with and without the weekday,
// four-digit and two-digit years, times and zones changing from day to day:
// the common reading takes each and gives what the general reading gives.
TEST(Getadate, CommonFormSweep)
{
    static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char *const weekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const zones[] = {
        "+0000", "GMT", "UT", "UTC", "EST", "edt", "Pst", "nst", "acsst", "cetdst",
        "-0800", "+0530", "-0330", "+1400", "-1200", "+0059", "(UTC)", "", "XYZ", "+0100 (CET)",
    };
    const int nzones = (int)(sizeof zones / sizeof zones[0]);
    int k = 0, taken = 0;
    char text[96];
    for (int year = 1970; year <= 2038; year++) {
        for (int month = 1; month <= 12; month++) {
            for (int day = 1; day <= 31; day++, k++) {
                int hour = k % 24, minute = k * 7 % 60, second = k * 13 % 61;
                const char *zone = zones[k % nzones];
                int y = k % 3 == 0 && year % 100 != 0 ? year % 100 : year;   // "00" is no year
                if (k % 2)
                    snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %s",
                             weekdays[k % 7], day, months[month - 1], y, hour, minute,
                             second, zone);
                else
                    snprintf(text, sizeof text, "%02d %s %02d %d:%02d %s", day,
                             months[month - 1], y, hour, minute, zone);
                long want = getadate_general(text);
                long t = -1;
                ASSERT_TRUE(getadate_common(text, &t)) << text;
                ASSERT_EQ(t, want) << text;
                taken++;
            }
        }
    }
    EXPECT_EQ(taken, 69 * 12 * 31);
}

// Common dates spoiled one byte at a time (a byte changed, or the text cut
// there): wherever the common reading still takes the text, it gives what the
// general reading gives, and getadate always does.
TEST(Getadate, CommonFormOneByteChanged)
{
    static const char *const bases[] = {
        "Thu, 17 Dec 2026 23:36:35 +0000 (UTC)",
        "1 Mar 2024 00:00:00 EST",
        "Tue, 19 Jan 2038 03:14:07 GMT",
        "Thu, 01 Jan 70 00:00:00 -0100",
        "29 Feb 00 12:30 cetdst",
    };
    static const char replacements[] = " \t,:+-0159aAzZG(\r\xe9";
    int changed = 0;
    for (const char *base : bases) {
        std::string text = base;
        for (size_t i = 0; i <= text.size(); i++) {
            std::string cut = text.substr(0, i);
            long t;
            if (getadate_common(cut.c_str(), &t)) {
                ASSERT_EQ(t, getadate_general(cut.c_str())) << cut;
            }
            ASSERT_EQ(getadate(cut.c_str()), getadate_general(cut.c_str())) << cut;
            if (i == text.size())
                break;
            for (const char *r = replacements; *r; r++) {
                std::string one = text;
                one[i] = *r;
                if (one == text)
                    continue;
                changed++;
                if (getadate_common(one.c_str(), &t)) {
                    ASSERT_EQ(t, getadate_general(one.c_str())) << one;
                }
                ASSERT_EQ(getadate(one.c_str()), getadate_general(one.c_str())) << one;
            }
        }
    }
    EXPECT_GT(changed, 1000);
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
