// The reply line of the range, header and overview queries (XOVER, XHDR,
// XPAT, XROVER and XPATH, whose rows reader_commands.h declares).
// No state; callable from any thread.
#pragma once
#include <string.h>

#include <string>
#include <string_view>

#include "support/sizes.h"

// Appends len bytes of text to out. Kept out of line and out of the
// optimiser's view of its callers: inlined, the copy of a length known to be
// under a reply buffer is expanded into "rep movs", several times slower here
// than the library's copy for overview lines of a few hundred bytes.
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noinline, noipa))
#endif
inline void append_bytes(std::string &out, const char *text, size_t len)
{
    out.append(text, len);
}

// Appends prefix, value and CR LF to out as one line that fits a reply
// buffer (REPLY_BUFSIZE bytes with its NUL): the value is cut first, then the
// prefix, so the line ends in CR LF whatever the lengths. Inline: XOVER calls
// it for every line.
inline void append_reply_line(std::string &out, std::string_view prefix, const char *value)
{
    constexpr size_t room = REPLY_BUFSIZE - 1 - 2;   // NUL and CR LF kept free
    size_t plen = prefix.size() < room ? prefix.size() : room;
    out.append(prefix.data(), plen);
    append_bytes(out, value, strnlen(value, room - plen));
    out.append("\r\n", 2);
}
