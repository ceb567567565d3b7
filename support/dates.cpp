// Date conversions: the 12- and 14-digit forms of NEWGROUPS/NEWNEWS, free-form
// Date and Expires headers, and local wall-clock time. Calendar arithmetic is
// done in 64 bits here (no wrap, no TZ games); only reentrant time functions
// are called. No state; callable from any thread.
#include "support/dates.h"
#include "support/split.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <array>
#include <string>

static const zone_entry zone_table[] = {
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
static_assert(sizeof zone_table / sizeof zone_table[0] == 41);

static constexpr const char *month_names[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};

static int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days from 1970-01-01 to the first of the month of the year, proleptic
// Gregorian; a month outside 1 to 12 carries into the year.
static int64_t days_to_month(int64_t year, int64_t month)
{
    int64_t carry = floor_div(month - 1, 12);
    year += carry;
    int64_t m = month - 1 - carry * 12 + 1;   // 1..12
    int64_t y = m <= 2 ? year - 1 : year;
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    int64_t mp = (m + 9) % 12;                // March = 0
    int64_t doy = (153 * mp + 2) / 5;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long gmt_to_local(long gmt)
{
    time_t t = (time_t)gmt;
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return gmt;
    return gmt + tm.tm_gmtoff;
}

long local_to_gmt(long local)
{
    time_t t = (time_t)local;
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return local;
    tm.tm_isdst = -1;                         // let the zone rules decide
    time_t g = mktime(&tm);
    if (g == (time_t)-1) {
        // mktime cannot tell -1 from failure: 23:59:59 local on 31 Dec 1969
        // shifted by the zone; fall back on the present offset.
        time_t now = time(nullptr);
        struct tm lt;
        if (!localtime_r(&now, &lt))
            return local;
        return local - lt.tm_gmtoff;
    }
    return (long)g;
}

char *ltod(long t, char *buf)
{
    time_t tt = (time_t)t;
    struct tm tm;
    if (!gmtime_r(&tt, &tm)) {
        buf[0] = '\0';
        return buf;
    }
    int fields[6] = {(tm.tm_year % 100 + 100) % 100, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int k = 0; k < 6; k++) {            // each field is 0..99
        buf[2 * k] = (char)('0' + fields[k] / 10);
        buf[2 * k + 1] = (char)('0' + fields[k] % 10);
    }
    buf[12] = '\0';
    return buf;
}

long dtol(const char *text)
{
    size_t len = text ? strlen(text) : 0;
    if (len != 12 && len != 14)
        return -1;
    for (size_t i = 0; i < len; i++)
        if (!isdigit((unsigned char)text[i]))
            return -1;
    // The year has two digits or four; five two-digit fields follow.
    size_t year_digits = len - 10;
    int f[6] = {0};
    for (size_t i = 0; i < year_digits; i++)
        f[0] = f[0] * 10 + (text[i] - '0');
    for (int i = 1; i < 6; i++) {
        const char *p = text + year_digits + 2 * (i - 1);
        f[i] = (p[0] - '0') * 10 + (p[1] - '0');
    }
    int year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
    if (month < 1 || month > 12 || day < 1 || day > 31 || minute > 59 || second > 59)
        return -1;
    if (hour == 24) {
        hour = 0;
        day++;
    }
    if (hour > 23)
        return -1;
    if (year_digits == 2)
        year += year >= 70 ? 1900 : 2000;
    // A day beyond the month's length carries into the next month.
    int64_t days = days_to_month(year, month) + day - 1;
    int64_t t = ((days * 24 + hour) * 60 + minute) * 60 + second;
    // A four-digit year before 1970 asks for all there is: nothing is older
    // than the first time value.
    if (t < 0 && year_digits == 4)
        return 0;
    if (t < 0 || t > INT32_MAX)
        return -1;
    return (long)t;
}

int zone_compare(const char *a, const char *b)
{
    const unsigned char *x = (const unsigned char *)a;
    const unsigned char *y = (const unsigned char *)b;
    for (;; x++, y++) {
        int cx = ascii_lower(*x), cy = ascii_lower(*y);
        if (cx != cy || !cx)
            return cx - cy;
    }
}

int zone_offset(const char *name)
{
    size_t lo = 0, hi = sizeof zone_table / sizeof zone_table[0];
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = zone_compare(name, zone_table[mid].name);
        if (c == 0)
            return zone_table[mid].minutes;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return 0;
}

int month_index(const char *token)
{
    if (!token || strlen(token) < 3)
        return 0;
    for (int m = 0; m < 12; m++) {
        int i = 0;
        while (i < 3 && ascii_lower((unsigned char)token[i]) == month_names[m][i])
            i++;
        if (i == 3)
            return m + 1;
    }
    return 0;
}

// The number at the start of s as atoi reads it (sign, then digits), held to
// a magnitude of 10^9 so that no value overflows.
static int64_t lead_number(const char *s)
{
    bool neg = false;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    int64_t v = 0;
    while (isdigit((unsigned char)*s)) {
        if (v < 1000000000)
            v = v * 10 + (*s - '0');
        s++;
    }
    return neg ? -v : v;
}

// The year of a day and month given without one: this year, or the next when
// the month lies more than one month before the present one.
static int64_t implied_year(int64_t month)
{
    time_t now = time(nullptr);
    struct tm tm;
    if (!gmtime_r(&now, &tm))
        return 0;
    int64_t year = tm.tm_year + 1900;
    if (tm.tm_mon > month)
        year++;
    return year;
}

// Reads a date made only of numbers: "mm/dd/yy" (or "dd/mm/yy" when the first
// is above 12), "yyyy/mm/dd", "dd.mm.yy" (or "mm.dd.yy" when the second is
// above 12), else a first token of digits as yymmddhhmm.
static void numeric_date(char *const *tok, int ntok, int64_t *year, int64_t *month,
                         int64_t *day, int64_t *hour, int64_t *minute)
{
    for (int i = 0; i < ntok; i++) {
        const char *t = tok[i];
        if (strlen(t) < 8)
            continue;
        int64_t a = lead_number(t), b = lead_number(t + 3), c = lead_number(t + 6);
        if (t[2] == '/' && t[5] == '/') {
            *year = c;
            if (a > 12) {
                *day = a;
                *month = b;
            } else {
                *month = a;
                *day = b;
            }
            return;
        }
        if (t[4] == '/' && t[7] == '/') {
            *year = lead_number(t);
            *month = lead_number(t + 5);
            *day = lead_number(t + 8);
            return;
        }
        if (t[2] == '.' && t[5] == '.') {
            *year = c;
            if (b > 12) {
                *month = a;
                *day = b;
            } else {
                *day = a;
                *month = b;
            }
            return;
        }
    }
    if (ntok == 0 || !isdigit((unsigned char)tok[0][0]))
        return;
    int64_t *fields[5] = {year, month, day, hour, minute};
    const char *s = tok[0];
    for (int64_t *f : fields) {
        int64_t v = 0;
        for (int k = 0; k < 2 && isdigit((unsigned char)*s); k++)
            v = v * 10 + (*s++ - '0');
        *f = v;
    }
}

long getadate_general(const char *text)
{
    if (!text || !*text)
        return 0;
    // Cut into tokens in a copy: on the stack when the text is short, as a
    // header's date is.
    char small[128];
    std::string large;
    size_t len = strlen(text);
    char *s = small;
    if (len < sizeof small) {
        memcpy(small, text, len + 1);
    } else {
        large = text;
        s = large.data();
    }
    char *tok[6];
    int ntok = 0;
    while (ntok < 6) {
        while (*s == ' ' || *s == '\t' || *s == ',')
            s++;
        if (!*s)
            break;
        tok[ntok++] = s;
        while (*s && *s != ' ' && *s != '\t' && *s != ',')
            s++;
        if (*s)
            *s++ = '\0';
    }
    if (ntok == 0)
        return 0;

    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int mi = -1;
    for (int i = 0; i < ntok && mi < 0; i++)
        if ((month = month_index(tok[i])) != 0)
            mi = i;
    if (mi > 0) {
        day = lead_number(tok[mi - 1]);
        year = mi + 1 < ntok ? lead_number(tok[mi + 1]) : implied_year(month);
    } else if (mi == 0) {
        if (ntok < 2)
            return 0;
        day = lead_number(tok[1]);
        year = ntok > 2 ? lead_number(tok[2]) : implied_year(month);
    } else {
        numeric_date(tok, ntok, &year, &month, &day, &hour, &minute);
    }
    if (day == 0 || month == 0 || year == 0)
        return 0;

    int64_t zone = 0;
    for (int i = 0; i < ntok; i++) {
        char *colon = strchr(tok[i], ':');
        if (!colon)
            continue;
        hour = lead_number(tok[i]);
        minute = lead_number(colon + 1);
        char *colon2 = strchr(colon + 1, ':');
        second = colon2 ? lead_number(colon2 + 1) : 0;
        if (i + 1 < ntok) {
            const char *z = tok[i + 1];
            if (*z == '+' || *z == '-') {
                int64_t n = lead_number(z + 1);
                int64_t minutes = n / 100 * 60 + n % 100;
                zone = *z == '-' ? -minutes : minutes;
            } else {
                zone = zone_offset(z);
            }
        }
        break;
    }

    if (year < 70)
        year += 2000;
    else if (year < 1970)
        year += 1900;
    int64_t days = days_to_month(year, month) + day - 1;
    int64_t t = ((days * 24 + hour) * 60 + minute) * 60 + second - zone * 60;
    if (t < 0 || t > INT32_MAX)
        return 0;
    return (long)t;
}

// Separators between the tokens of a date, as getadate_general cuts them.
static bool is_date_separator(char c)
{
    return c == ' ' || c == '\t' || c == ',';
}

static const char *skip_date_separators(const char *s)
{
    while (is_date_separator(*s))
        s++;
    return s;
}

// Three lower-case letters packed into one number, the first one highest.
static constexpr uint32_t pack3(const char *name)
{
    return (uint32_t)name[0] << 16 | (uint32_t)name[1] << 8 | (uint32_t)name[2];
}

// The three letters at s in lower case, packed as pack3 does; 0 when one of
// them is no letter.
static uint32_t packed_letters(const char *s)
{
    uint32_t key = 0;
    for (int i = 0; i < 3; i++) {
        unsigned char c = (unsigned char)(s[i] | 0x20);
        if (c < 'a' || c > 'z')
            return 0;
        key = key << 8 | c;
    }
    return key;
}

// month_names packed as pack3 packs them, in the same order.
static constexpr auto packed_months = [] {
    std::array<uint32_t, 12> packed{};
    for (int m = 0; m < 12; m++)
        packed[m] = pack3(month_names[m]);
    return packed;
}();

// Reads one to max digits at *s, moving *s past them; -1 when there is none.
static int read_digits(const char **s, int max)
{
    const char *p = *s;
    int v = 0, n = 0;
    while (n < max && p[n] >= '0' && p[n] <= '9') {
        v = v * 10 + (p[n] - '0');
        n++;
    }
    if (n == 0)
        return -1;
    *s = p + n;
    return v;
}

bool getadate_common(const char *text, long *t)
{
    if (!text)
        return false;
    const char *s = skip_date_separators(text);
    // A weekday name, which the general reading steps over as it is no month.
    switch (packed_letters(s)) {
    case pack3("mon"):
    case pack3("tue"):
    case pack3("wed"):
    case pack3("thu"):
    case pack3("fri"):
    case pack3("sat"):
    case pack3("sun"):
        if (!is_date_separator(s[3]))
            return false;
        s = skip_date_separators(s + 3);
        break;
    default:
        break;
    }
    int day = read_digits(&s, 2);
    if (day <= 0 || !is_date_separator(*s))
        return false;
    s = skip_date_separators(s);
    uint32_t name = packed_letters(s);
    int month = 0;
    for (int m = 0; m < 12 && month == 0; m++)
        if (name == packed_months[m])
            month = m + 1;
    if (month == 0)
        return false;
    s += 3;
    if (!is_date_separator(*s))
        return false;
    s = skip_date_separators(s);
    int year = read_digits(&s, 4);
    if (year <= 0 || !is_date_separator(*s))
        return false;
    s = skip_date_separators(s);
    // Two-digit years and years since 1900 as getadate_general takes them;
    // only 1970 to 2038 here, and the general reading takes the others.
    if (year < 70)
        year += 2000;
    else if (year < 1970)
        year += 1900;
    if (year < 1970 || year > 2038)
        return false;

    // hh:mm or hh:mm:ss, ended by a separator or the end of the text.
    int hour = read_digits(&s, 2);
    if (hour < 0 || *s++ != ':')
        return false;
    int minute = read_digits(&s, 2);
    if (minute < 0)
        return false;
    int second = 0;
    if (*s == ':') {
        s++;
        if ((second = read_digits(&s, 2)) < 0)
            return false;
    }
    if (*s && !is_date_separator(*s))
        return false;
    s = skip_date_separators(s);

    // The token after the time is the zone; nothing after it is read.
    int zone = 0;
    if (*s) {
        const char *end = s;
        while (*end && !is_date_separator(*end))
            end++;
        size_t len = (size_t)(end - s);
        if (*s == '+' || *s == '-') {
            const char *d = s + 1;
            int n = read_digits(&d, 4);
            if (len != 5 || d != end)
                return false;
            zone = n / 100 * 60 + n % 100;
            if (*s == '-')
                zone = -zone;
        } else if (len == 3 && s[0] == 'G' && s[1] == 'M' && s[2] == 'T') {
            zone = 0;                         // the zone most dates give
        } else {
            char name[8];
            if (len >= sizeof name)
                return false;
            memcpy(name, s, len);
            name[len] = '\0';
            zone = zone_offset(name);
        }
    }

    int64_t days = days_to_month(year, month) + day - 1;
    int64_t v = ((days * 24 + hour) * 60 + minute) * 60 + second - (int64_t)zone * 60;
    *t = v < 0 || v > INT32_MAX ? 0 : (long)v;
    return true;
}

long getadate(const char *text)
{
    long t;
    if (getadate_common(text, &t))
        return t;
    return getadate_general(text);
}
