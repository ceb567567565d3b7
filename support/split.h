// Splitting texts in place into string_lists (at a separator, or into the host
// names of a Path value), stepping over blanks and words, a bounded copy, base-52 packing of
// numbers, and in-place arithmetic on big-endian byte-array numbers. No state;
// callable from any thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef char **string_list;          // same type as in support/textfile.h

// Both splitters cut the caller's text by writing NULs into it and return a
// new malloc'd NULL-terminated array whose elements point into that text; the
// caller frees only the array. NULL or "" gives an array holding only NULL.
// NULL only when memory runs out (logged).
// Every separator byte starts a new element; empty fields are kept.
string_list split_list(char *text, int separator);
// Names are runs of alphanumerics, ".", "-" and "_"; everything else separates,
// and no empty names are produced.
string_list split_pathline(char *text);

// tolower of the C locale, the one the server runs in, without a call: for
// the loops that lower-case every byte of a name or a line.
inline int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
inline void ascii_lower_in_place(char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)     // a count the compiler can widen
        s[i] = (char)ascii_lower((unsigned char)s[i]);
}

// Blanks are spaces and tabs; a word runs up to the next blank or the end.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}
inline const char *skip_word(const char *p)
{
    while (*p && !is_blank(*p))
        p++;
    return p;
}

// Copies src into dst of cap bytes, cut to fit; NUL-terminated when cap > 0.
// src may lie inside dst.
void copy_bounded(char *dst, size_t cap, const char *src);

// The 52 digits of the base-52 form, in value order (no vowels).
extern const char radixtbl[53];
constexpr int RADIXPACK_SIZE = 7;    // at most 6 digits and the NUL
// Writes n in base 52 (most significant digit first, 0 as "0") into buf
// (RADIXPACK_SIZE bytes) and returns buf.
char *radixpack(uint32_t n, char *buf);

// Big numbers (bignum_*): byte arrays of len bytes, most significant byte
// first, changed in place.
// number *= factor; 1, or 0 when the product overflows the array.
int bignum_multiply(unsigned char *number, unsigned int factor, int len);
// number += addend; 1, or 0 when the sum overflows the array.
int bignum_add(unsigned char *number, unsigned int addend, int len);
// number /= divisor, *remainder (may be NULL) = the remainder; 1 when the number
// was non-zero before the division, else 0. A divisor of 0 changes nothing,
// stores remainder 0 and gives 0.
int bignum_divide(unsigned char *number, unsigned int divisor, unsigned int *remainder, int len);
