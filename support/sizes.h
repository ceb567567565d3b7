// Buffer sizes that are visible on the wire or on disk, named once.
#pragma once

constexpr int REPLY_BUFSIZE = 7936;    // one formatted reply (SoStreamPrintf)
constexpr int CMDLINE_SIZE = 4096;     // one command line read from a client
constexpr int ARTLINE_SIZE = 7936;     // one article line read from a client
constexpr int DATAGRAM_SIZE = 7936;    // one control-channel datagram
constexpr int HISTLINE_BUILD = 7936;   // a history line is built in this
constexpr int HISTLINE_READ = 7933;    // and read back into this
constexpr int HISTLINE_NUMBER = 20;    // widest "%ld" of its times and size, the sign included
constexpr int OVERLINE_SIZE = 7933;    // an overview line, built and read
constexpr int PATH_SIZE = 260;         // a path with its NUL
constexpr int HOSTNAME_SIZE = 256;     // a peer's host name with its NUL
constexpr int MSGID_MAX = 250;         // longest Message-ID taken in (RFC 5536)
constexpr int INDEX_PAGE_SIZE = 4096;  // one page of the history index
constexpr int PIPE_BUFSIZE = 4096;     // the buffer of a child's pipe
