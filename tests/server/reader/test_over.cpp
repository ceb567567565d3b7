// The reply line of the header and overview queries: whatever the lengths of
// its prefix and value, it fits one reply buffer and ends in CR LF.
#include "server/reader/cmd_over.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
