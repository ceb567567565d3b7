// Little-endian fields of the stores' binary files (the history index, the
// group indexes): the low bytes of a number written first, whatever the
// machine's byte order. No state; callable from any thread.
#pragma once
#include <stdint.h>
#include <string.h>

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
