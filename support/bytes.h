// Little-endian fields of the stores' binary files (the history index, the
// group indexes): the low bytes of a number written first, whatever the
// machine's byte order. And tests of eight bytes at once, for the checks of
// message-ids. No state; callable from any thread.
#pragma once
#include <stdint.h>
#include <string.h>

// Whether one of the eight bytes of w is below n (n at most 0x80): a byte
// below n sets its top bit in w - n.. where its own top bit is clear; a
// byte that is not borrows from nothing, so the test is exact for the word
// as a whole (not for which byte it was).
inline bool word_has_byte_below(uint64_t w, unsigned n)
{
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    return ((w - n * ones) & ~w & highs) != 0;
}

// Whether one of the eight bytes of w is c: a zero byte of w ^ c...c.
inline bool word_has_byte(uint64_t w, unsigned char c)
{
    return word_has_byte_below(w ^ (c * 0x0101010101010101ull), 1);
}

// The number in the first bytes (1 to 8) of b.
inline uint64_t le_get(const unsigned char *b, int bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (bytes == 8) {
        uint64_t v;
        memcpy(&v, b, 8);
        return v;
    }
#endif
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | b[i];
    return v;
}

// Writes the low bytes (1 to 8) of v into b.
inline void le_put(unsigned char *b, int bytes, uint64_t v)
{
    for (int i = 0; i < bytes; i++, v >>= 8)
        b[i] = (unsigned char)v;
}
