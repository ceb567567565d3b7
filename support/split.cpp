// Splitters that cut a caller's text in place into a string_list, a bounded
// copy, base-52 packing for generated Message-IDs, and byte-array arithmetic
// for the UUCP name mapper. No state; callable from any thread.
#include "support/split.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "support/platform.h"

// Index i holds the digit of value i: 52 characters plus the NUL fill the 53 bytes.
const char radixtbl[53] = "0123456789BCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";

static string_list new_list(size_t slots)
{
    string_list list = (string_list)malloc(slots * sizeof(char *));
    if (!list)
        ksyslog(LOG_ERR, "Out of memory splitting a list");
    return list;
}

string_list split_list(char *text, int separator)
{
    // Both sides are compared as unsigned char, so separators above 127 match whether char is
    // signed or not.
    unsigned char sep = (unsigned char)separator;
    if (!text || !*text) {
        string_list list = new_list(1);
        if (list)
            list[0] = nullptr;
        return list;
    }
    // n separators make n+1 fields, plus the closing NULL: "a,,b" with ',' counts 2 and fills 4
    // slots ("a", "", "b", NULL).
    size_t count = 0;
    for (char *s = text; *s; s++)
        if ((unsigned char)*s == sep)
            count++;
    string_list list = new_list(count + 2);
    if (!list)
        return nullptr;
    size_t n = 0;
    list[n++] = text;
    for (char *s = text; *s; s++) {
        if ((unsigned char)*s == sep) {
            *s = '\0';
            list[n++] = s + 1;
        }
    }
    list[n] = nullptr;
    return list;
}

static bool is_name_char(char c)
{
    unsigned char u = (unsigned char)c;
    return isalnum(u) || u == '.' || u == '-' || u == '_';
}

string_list split_pathline(char *text)
{
    // Leading separators are skipped, so the first element is always a name.
    if (text)
        while (*text && !is_name_char(*text))
            text++;
    if (!text || !*text) {
        string_list list = new_list(1);
        if (list)
            list[0] = nullptr;
        return list;
    }
    // Counts each separator byte that a name byte follows; at the text's end s[1] is the NUL,
    // which counts as no name. "a!b" gives 1 run, so 3 slots: "a", "b", NULL.
    size_t runs = 0;
    for (char *s = text; *s; s++)
        if (!is_name_char(*s) && is_name_char(s[1]))
            runs++;
    string_list list = new_list(runs + 2);
    if (!list)
        return nullptr;
    size_t n = 0;
    list[n++] = text;
    // True because text now starts on a name byte.
    bool in_name = true;
    for (char *s = text; *s; s++) {
        if (!is_name_char(*s)) {
            *s = '\0';
            in_name = false;
        } else if (!in_name) {
            list[n++] = s;
            in_name = true;
        }
    }
    list[n] = nullptr;
    return list;
}

char *radixpack(uint32_t n, char *buf)
{
    char digits[RADIXPACK_SIZE];
    // Digits are built backward from the buffer's end. Six suffice, since 52^6 exceeds 2^32. For
    // example, 53 gives 1 and then 1, so "11".
    int pos = RADIXPACK_SIZE - 1;
    digits[pos] = '\0';
    do {
        digits[--pos] = radixtbl[n % 52];
        n /= 52;
    } while (n);
    char *out = buf;
    while ((*out++ = digits[pos++]))
        ;
    return buf;
}

int bignum_multiply(unsigned char *number, unsigned int factor, int len)
{
    uint64_t carry = 0;
    // Walks from the last, least significant byte. A 64-bit v holds 255*factor plus the carry.
    for (int i = len - 1; i >= 0; i--) {
        uint64_t v = (uint64_t)number[i] * factor + carry;
        number[i] = (unsigned char)(v & 0xff);
        carry = v >> 8;
    }
    return carry == 0;
}

int bignum_add(unsigned char *number, unsigned int addend, int len)
{
    uint64_t carry = addend;
    // Stops early once the carry runs out, so the upper bytes stay as they are.
    for (int i = len - 1; i >= 0 && carry; i--) {
        uint64_t v = (uint64_t)number[i] + carry;
        number[i] = (unsigned char)(v & 0xff);
        carry = v >> 8;
    }
    return carry == 0;
}

int bignum_divide(unsigned char *number, unsigned int divisor, unsigned int *remainder, int len)
{
    if (remainder)
        *remainder = 0;
    if (divisor == 0)
        return 0;
    bool nonzero = false;
    uint64_t rem = 0;
    // Long division from the first byte, where rem < divisor keeps v in 64 bits. For example,
    // {1,0}=256 divided by 10 gives {0,25} with remainder 6.
    for (int i = 0; i < len; i++) {
        if (number[i])
            nonzero = true;
        uint64_t v = rem * 256 + number[i];
        number[i] = (unsigned char)(v / divisor);
        rem = v % divisor;
    }
    if (remainder)
        *remainder = (unsigned int)rem;
    return nonzero;
}

void copy_bounded(char *dst, size_t cap, const char *src)
{
    if (cap == 0)
        return;
    // The length is taken before any write, and memmove copes with src lying inside dst.
    size_t n = strlen(src);
    if (n >= cap)
        n = cap - 1;
    memmove(dst, src, n);
    dst[n] = '\0';
}
