// Filing: writing an accepted article into the spool (one file per filed
// group, the first a full copy, the others link stubs under link emulation),
// its history entry and its news to the stores. The article text itself comes
// from server/article.h.
// Runs on the connection thread; no lock of its own is held across writes.
#pragma once
#include <cstdio>
#include "server/article.h"

// Writes one file per filed group; each gets its name only when complete
// (an anonymous file linked into place, else a temporary name renamed) and
// then enters its group's index. Number of files written (0 when the article
// has no filed group), or -1 on the first failure (the files already written
// are removed again). Sets rec->size, rec->first_written and rec->filed_at
// (the arrival time its history entry takes).
int file_article(article_record *rec);

// Removes the spool files file_article wrote for rec (its history entry
// could not be stored, so the article is refused); the stores forget them.
void unfile_article(article_record *rec);

// Gives the overview store the filed article's overview line for each of its
// groups (once its history entry is stored; the groups' indexes learnt of its
// files when they were written).
void announce_article(const article_record *rec);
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
