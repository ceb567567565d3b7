// Filing: writing an accepted article into the spool (one file per filed
// group, the first a full copy, the others link stubs under link emulation),
// its history entry and its news to the stores. The article text itself comes
// from server/article.h.
// Runs on the connection thread; no lock of its own is held across writes.
#pragma once
#include <cstdio>
#include "server/article.h"

// Writes one file per filed group; each gets its name only when complete
// (an anonymous file linked into place, else a temporary name renamed). Number of files
// written (0 when the article has no filed group), or -1 on the first failure
// (the files already written are removed again). Sets rec->size and rec->first_written.
int file_article(article_record *rec);

// Removes the spool files file_article wrote for rec (its history entry
// could not be stored, so the article is refused); the stores forget them.
void unfile_article(article_record *rec);

// A cancel counts itself here once it has cancelled the history entry and
// before it removes any file. A filing reads the count before it stores its
// history entry (from then on its article can be cancelled) and hands it to
// announce_article.
void removal_begins();
unsigned long removals_begun();

// Tells the stores that the filed article exists in each of its groups, with
// its overview line made from the record (announce once it is stored, before
// the reply, so that every reader sees it from then on). removals_seen is
// removals_begun() from before the history entry was stored: if a cancel has
// begun since, a file already gone is taken out of the stores again, since
// its cancel may have told them before this filing did.
void announce_article(const article_record *rec, unsigned long removals_seen);
// The overview line of the filed article in buf (OVERLINE_SIZE bytes), as the
// overview store would build it from the stored copy; returns buf.
char *article_overline(const article_record *rec, char *buf);

// Stores the history entry (path list of the filed groups, empty when none):
// 0 stored, else the failure of addhistentry (already present, bad value,
// lock or file failure). The approved copy of a post held for its moderator
// (rec->held_copy) replaces the held copy's entry instead, and the held
// copy's spool file is removed.
int addhistart(article_record *rec);

// The history path list "group:number,..." of the filed groups into buf (cap
// bytes, NUL included): whole entries in order, up to the first that does
// not fit.
// Returns the number of entries left out (0 when all fit).
int build_pathlist(const article_record *rec, char *buf, size_t cap);
