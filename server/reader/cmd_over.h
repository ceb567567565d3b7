// The reply line of the range, header and overview queries (XOVER, XHDR,
// XPAT, XROVER and XPATH, whose rows reader_commands.h declares).
// No state; callable from any thread.
#pragma once
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string_view>

#include "support/sizes.h"

// Copies len bytes of text to dst. Kept out of line and out of the
// optimiser's view of its callers: inlined, the copy of a length known to be
// under a reply buffer is expanded into "rep movs", several times slower here
// than the library's copy for overview lines of a few hundred bytes.
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noinline, noipa))
#endif
inline void copy_bytes(char *dst, const char *text, size_t len)
{
    memcpy(dst, text, len);
}

// Writes prefix, value and CR LF at dst (room for REPLY_BUFSIZE bytes) as one
// line that fits a reply buffer (REPLY_BUFSIZE bytes with its NUL): the value
// is cut first, then the prefix, so the line ends in CR LF whatever the
// lengths. The bytes written. Inline: XOVER calls it for every line.
inline size_t put_reply_line(char *dst, std::string_view prefix, std::string_view value)
{
    constexpr size_t room = REPLY_BUFSIZE - 1 - 2;   // NUL and CR LF kept free
    size_t plen = prefix.size() < room ? prefix.size() : room;
    size_t vlen = value.size() < room - plen ? value.size() : room - plen;
    memcpy(dst, prefix.data(), plen);
    copy_bytes(dst + plen, value.data(), vlen);
    dst[plen + vlen] = '\r';
    dst[plen + vlen + 1] = '\n';
    return plen + vlen + 2;
}

// A reply gathered before it is sent: bytes that grow without being cleared
// first (as a string's would), room for one reply line at a time.
struct reply_block {
    std::unique_ptr<char[]> data;
    size_t cap = 0, len = 0;
    // Room for n more bytes after the len there are (std::bad_alloc when
    // out of memory, as a string's growth throws it).
    char *room(size_t n)
    {
        if (len + n > cap) {
            size_t want = cap ? cap * 2 : 256 << 10;
            while (want < len + n)
                want *= 2;
            std::unique_ptr<char[]> grown(new char[want]);
            if (len)
                memcpy(grown.get(), data.get(), len);
            data = std::move(grown);
            cap = want;
        }
        return data.get() + len;
    }
    // Gives back the room of a reply larger than keep bytes.
    void shrink(size_t keep)
    {
        if (cap > keep) {
            data.reset();
            cap = len = 0;
        }
    }
};

// Appends the count lines of a run (as walk_overrange gives stored lines:
// line i of lens[i] bytes, then one byte, its LF, then the next line) to
// out, each through put_reply_line(dst, "", line), after one reservation
// for all of them: a line it cuts is shorter than its lens[i] + 2.
inline void add_stored_run(reply_block &out, const char *text, const uint32_t *lens, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; i++)
        total += lens[i] + 2;
    char *dst = out.room(total + REPLY_BUFSIZE);
    for (size_t i = 0; i < count; i++) {
        dst += put_reply_line(dst, "", std::string_view(text, lens[i]));
        text += lens[i] + 1;
    }
    out.len = (size_t)(dst - out.data.get());
}
