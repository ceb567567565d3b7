// Character translation: the two 256-byte tables between the base set of the
// spool and the reader set, and their loader. Written only by read_chartrans
// at start-up (validate_cfg, before other threads exist), then only read.
#include "server/xlat.h"

#include <array>

#include "support/platform.h"
#include "support/textfile.h"

typedef std::array<unsigned char, 256> xlat_table;

// Entry c holds c, so every byte maps to itself until a line of the translation file changes it.
static constexpr xlat_table identity_table()
{
    xlat_table t{};
    for (int c = 0; c < 256; c++)
        t[c] = (unsigned char)c;
    return t;
}

// Entry c: the base code of reader code c, and the reader code of base code c.
static xlat_table chartran_to_base = identity_table();
static xlat_table chartran_to_reader = identity_table();

// The value of one hex digit of either case; -1 for any other byte, which ends the hex loop of
// parse_char_code.
static int hex_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Each digit step is reduced modulo 256, so the value cannot overflow: "300" goes 3, 30, then 300
// % 256 = 44. An empty word takes the last branch and gives 0.
unsigned parse_char_code(const char *word)
{
    const unsigned char *p = (const unsigned char *)word;
    unsigned value = 0;
    if (*p >= '0' && *p <= '9') {
        for (; *p >= '0' && *p <= '9'; p++)
            value = (value * 10 + (*p - '0')) % 256;
    } else if (*p == '\\') {
        p++;
        if (*p >= '0' && *p <= '7') {
            for (; *p >= '0' && *p <= '7'; p++)
                value = (value * 8 + (*p - '0')) % 256;
        } else if (*p == 'x' || *p == 'X') {
            for (p++; hex_value(*p) >= 0; p++)
                value = (value * 16 + (unsigned)hex_value(*p)) % 256;
        }
    } else {
        value = *p;
    }
    return value % 256;
}

// Moves past the first word and the blanks after it, so p lands on a line's second code.
static const char *skip_word(const char *p)
{
    while (*p && *p != ' ' && *p != '\t')
        p++;
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

int read_chartrans(const char *path)
{
    string_list lines = nullptr;
    if (load_textfile(path, &lines) <= 0)
        return -1;
    // Both tables start again from identity, so a second load keeps nothing from an earlier file.
    chartran_to_base = chartran_to_reader = identity_table();
    int result = 0;
    for (int i = 0; lines[i]; i++) {
        const char *p = lines[i];
        unsigned first = parse_char_code(p);
        if (first < 64) {
            ksyslog(LOG_WARNING, "Will not translate %u", first);
            continue;
        }
        p = skip_word(p);
        // A line with one code stops the reading; entries from the lines before it stay in the
        // tables.
        if (!*p) {
            ksyslog(LOG_ERR, "Error in translation table, need two values");
            result = -1;
            break;
        }
        unsigned second = parse_char_code(p);
        if (second < 64) {
            ksyslog(LOG_WARNING, "Will not translate %u to %u", first, second);
            continue;
        }
        // A line sets both directions: "196 142" gives to_base[142] = 196 and to_reader[196] =
        // 142. A later line naming the same code overwrites the earlier entry.
        chartran_to_base[second] = (unsigned char)first;
        chartran_to_reader[first] = (unsigned char)second;
    }
    free_textfile(lines);
    return result;
}

void tran2bse(char *text)
{
    // The unsigned pointer keeps bytes above 127 from indexing below the table.
    for (unsigned char *p = (unsigned char *)text; *p; p++)
        *p = chartran_to_base[*p];
}

void tran2rdr(char *text)
{
    for (unsigned char *p = (unsigned char *)text; *p; p++)
        *p = chartran_to_reader[*p];
}

unsigned char chartran_base(unsigned char c)
{
    return chartran_to_base[c];
}

unsigned char chartran_reader(unsigned char c)
{
    return chartran_to_reader[c];
}
