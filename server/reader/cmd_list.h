// What the listings of the group table share (LIST ACTIVE and ACTIVE.TIMES in
// cmd_list.cpp, NEWGROUPS in cmd_newnews.cpp): the rows copied out of the
// active store per hold of its lock, and the reply text sent in large blocks.
// No state; called on the connection's thread.
#pragma once
#include <stddef.h>

#include <string>

// Rows per copy out of the active store: intake waits at most one chunk.
constexpr size_t LIST_CHUNK_ROWS = 4096;
// Reply text gathered before it is written to the client.
constexpr size_t LIST_BLOCK_SIZE = 65536;

// Writes block to the socket and empties it once it holds at least at_least
// bytes (0: whatever it holds). 0, or -1 when the write failed.
int send_block(int sock, std::string &block, size_t at_least);
// Appends a group's line as LIST ACTIVE gives it: name, high, low and mode,
// ended by CR LF.
void append_active_line(std::string &block, const char *name, long high, long low, char mode);
