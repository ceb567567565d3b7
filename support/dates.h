// Dates and times: the YYMMDDHHMMSS and YYYYMMDDHHMMSS forms of NEWGROUPS and
// NEWNEWS, the free-form Date and Expires headers, and local wall-clock time.
// No state; reentrant time functions only, TZ is never changed; callable from
// any thread.
#pragma once
#include <stddef.h>

// Local wall-clock seconds: a count that, broken down as GMT, shows the local
// date and time under the runtime's zone setting.
long gmt_to_local(long gmt);
long local_to_gmt(long local);

constexpr int LTOD_SIZE = 13;        // twelve digits and the NUL
// Writes the GMT date and time of t as YYMMDDHHMMSS into buf (LTOD_SIZE bytes)
// and returns buf.
char *ltod(long t, char *buf);
// Reads exactly twelve digits YYMMDDHHMMSS (years 70-99 are 1970-1999, 00-69
// are 2000-2069) or fourteen YYYYMMDDHHMMSS as GMT: seconds since 1970 (0 for
// a four-digit year before 1970), or -1 when malformed or beyond the signed
// 32-bit time.
long dtol(const char *text);

// Seconds GMT of a Date or Expires header value, or 0 when no date can be made
// out or the date lies outside 1970 to 2038 (signed 32-bit time).
long getadate(const char *text);
// The two readings getadate is made of, apart for the tests that hold them
// equal. getadate_common reads only the form nearly every article gives,
// "Thu, 17 Dec 2026 23:36:35 +0000" (weekday optional, a day of one or two
// digits, a zone name or none, anything after the zone), within 1970 to 2038,
// in one pass: false for any other text, else *t is what getadate_general,
// the reading of every form, gives.
bool getadate_common(const char *text, long *t);
long getadate_general(const char *text);

struct zone_entry {
    const char *name;
    int minutes;                     // east of GMT
};
// Minutes east of GMT of a zone name (any case), 0 for a name not in the table.
int zone_offset(const char *name);
// Compares two zone names without regard to case (<0, 0, >0).
int zone_compare(const char *a, const char *b);

// 1 (January) to 12 (December) when the token has at least 3 characters and
// its first three letters, in any case, begin an English month name; else 0.
int month_index(const char *token);
