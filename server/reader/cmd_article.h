// Article retrieval for readers: ARTICLE, HEAD, BODY and STAT through ahbs
// (rows in reader_commands.h) and the newsgroup read-permission test on a
// stored article, which the range and header queries use too. No state and no
// lock of its own; called on the connection's thread.
#pragma once
#include <stdio.h>

// 1 when an article whose Newsgroups value is newsgroups (its first
// Newsgroups header whole and unfolded, as openartbyid's pass over the
// header gives it; nullptr: it has none) may be read under the read
// patterns (comma-separated ngmatch list; nullptr: no restriction), else 0.
// Its groups are matched in order.
int check_ngperm(const char *newsgroups, const char *read_groups);
