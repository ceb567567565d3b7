// The reply line of the header and overview queries: whatever the lengths of
// its prefix and value, it fits one reply buffer and ends in CR LF.
#include "server/reader/cmd_over.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sizes.h"

namespace {

TEST(ReplyLine, CutsTheValueThenThePrefixToOneReplyBuffer)
{
    const size_t room = REPLY_BUFSIZE - 3;     // the line without CR LF and NUL
    const std::string big(2 * REPLY_BUFSIZE, 'v');
    const struct {
        const char *what;
        std::string prefix, value;
        std::string want;                      // without CR LF
    } cases[] = {
        {"short", "223 ", "a b", "223 a b"},
        {"empty value", "0 ", "", "0 "},
        {"value cut", "0 ", big, "0 " + big.substr(0, room - 2)},
        {"prefix fills the line", std::string(room, 'p'), "value", std::string(room, 'p')},
        {"prefix longer than a buffer", std::string(3 * REPLY_BUFSIZE, 'p'), big,
         std::string(room, 'p')},
    };
    for (const auto &c : cases) {
        std::string out = "kept\r\n";
        char line[REPLY_BUFSIZE];
        out.append(line, put_reply_line(line, c.prefix, c.value));
        EXPECT_EQ(out, "kept\r\n" + c.want + "\r\n") << c.what;
    }
}

// A run of stored lines gives the bytes that put_reply_line gives line by
// line, whatever the lengths (about the reply's room, empty, longer than a
// buffer), after what out held, and with out growing from nothing or from
// a little room.
TEST(ReplyLine, RunOfStoredLinesAsLineByLine)
{
    const size_t room = REPLY_BUFSIZE - 3;
    const std::vector<std::vector<size_t>> runs = {
        {},
        {0},
        {1, 0, 2},
        {room - 1, room, room + 1, room + 2},
        {room + 1},
        {3 * REPLY_BUFSIZE, 5, 2 * REPLY_BUFSIZE + 7, 0},
        std::vector<size_t>(300, 400),
        std::vector<size_t>(40, room),
    };
    for (size_t r = 0; r < runs.size(); r++) {
        for (size_t kept : {(size_t)0, (size_t)200}) {
            SCOPED_TRACE("run " + std::to_string(r) + " kept " + std::to_string(kept));
            std::string text, want(kept, 'k');
            std::vector<uint32_t> lens;
            for (size_t i = 0; i < runs[r].size(); i++) {
                std::string line(runs[r][i], (char)('a' + i % 26));
                if (!line.empty())
                    line[0] = '#';
                text += line + "\n";
                lens.push_back((uint32_t)line.size());
                char buf[REPLY_BUFSIZE];
                want.append(buf, put_reply_line(buf, "", line));
            }
            reply_block out;
            if (kept > 0) {
                memset(out.room(kept), 'k', kept);
                out.len = kept;
            }
            add_stored_run(out, text.data(), lens.data(), lens.size());
            EXPECT_EQ(std::string(out.data.get(), out.len), want);
        }
    }
}

}  // namespace
