// Filing: writing an accepted article into the spool (one file per filed
// group, the first a full copy, the others link stubs under link emulation),
// its history entry and its news to the stores. The article text itself comes
// from server/article.h.
// Runs on the connection thread; no lock of its own is held across writes.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include "server/article.h"

// Writes one file per filed group; each gets its name only when complete
// (an anonymous file linked into place, else a temporary name renamed) and
// then enters its group's index. Number of files written (0 when the article
// has no filed group), or -1 on the first failure (the files already written
// are removed again). Sets rec->size, rec->first_written, rec->overline
// (made from the first copy's text) and rec->filed_at (the arrival time its
// history entry takes).
int file_article(article_record *rec);

// Removes the spool files file_article wrote for rec (its history entry
// could not be stored, so the article is refused); the stores forget them.
void unfile_article(article_record *rec);

// Gives the overview store the filed article's overview line (rec->overline,
// else article_overline's) for each of its groups (once its history entry is
// stored; the groups' indexes learnt of its files when they were written).
void announce_article(const article_record *rec);
// The overview line of the filed article in buf (OVERLINE_SIZE bytes), as the
// overview store would build it from the stored copy; returns buf.
char *article_overline(const article_record *rec, char *buf);

// Stores the history entry (path list of the filed groups, empty when none):
// 0 stored, else the failure of history_add (already present, bad value,
// lock or file failure). The approved copy of a post held for its moderator
// (rec->held_copy) replaces the held copy's entry instead, and the held
// copy's spool file is removed.
int addhistart(article_record *rec);

// Characters the history path list of an article with this message-id may
// take: what is left of a history line read back whole in one read of
// HISTLINE_READ bytes after the message-id, the times and the size at their
// widest. The inspection files an article only in groups whose entries fit.
size_t pathlist_room(const char *msgid);
// Characters the entry of group (with its separating comma when it is not
// the first) takes in a path list, for an article number of at most digits
// digits.
size_t pathlist_entry_length(const std::string &group, bool first, int digits);

// The history path list "group:number,..." of the filed groups into buf (cap
// bytes, NUL included): whole entries in order, up to the first that does
// not fit.
// Returns the number of entries left out (0 when all fit).
int build_pathlist(const article_record *rec, char *buf, size_t cap);
