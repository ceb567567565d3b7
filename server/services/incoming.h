// Incoming queue: XBATCH batches and IHAVE articles held while the server does
// not run wait as files in <spool>/incoming; the respool thread moves one at a
// time to <spool>/respool and runs the unpacker, and moves a file it failed on
// three times into <spool>/incoming/bad. artque_mutex guards the batch counter
// and the directory. Called by start-up/shutdown, IHAVE and XBATCH.
#pragma once
#include <cstddef>
#include <cstdint>
#include "server/article.h"

// Largest batch XBATCH accepts unless set_xbatch_limit says otherwise.
constexpr long XBATCH_MAX_BYTES = 64L * 1024 * 1024;

// Creates the mutex, forms the paths and the unpacker command line
// ("<rnewscall> < <spooldir>/respool") and starts the respool thread. 0, or -1
// when the mutex cannot be created or a path does not fit (nothing started).
// The thread takes one file a cycle; a file whose run fails is run again in
// the next cycle, and after its third failure in this run it is moved into
// the "bad" directory under its incoming name ("respool.<time>" for one left
// by an earlier run), logged with that path.
int init_artque(const char *spooldir, const char *rnewscall);
// Stops the thread (waits at most 10 x 200 ms, not for a running unpacker) and
// destroys the mutex; nothing when the queue was never initialised.
void exit_artque();

// Writes a batch as a new file "<peer>.<time hex><counter hex>", complete and
// on disk before it is visible to the respool thread. 0, or -1 (logged; no
// file is left behind).
int que_batch(const char *host, uint32_t addr, const char *data, size_t len);
// Appends the article as an rnews batch entry to the peer's file "<peer>",
// flushed to disk. 0, or -1 (logged; the file is cut back to where it was).
int que_article(const char *host, uint32_t addr, article_record *rec);

// The file name used for a peer: its host name when made only of letters,
// digits, "." and "-", not beginning with "." and short enough, else its
// dotted address.
void queue_peer_name(const char *host, uint32_t addr, char *out, size_t size);

// Largest size XBATCH accepts (bytes, > 0; server/intake/cmd_xbatch.cpp).
void set_xbatch_limit(long bytes);
