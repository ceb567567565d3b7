// Article retrieval for readers: ARTICLE, HEAD, BODY and STAT through ahbs
// (rows in reader_commands.h) and the newsgroup read-permission test on a
// stored article, which the range and header queries use too. No state and no
// lock of its own; called on the connection's thread.
#pragma once
#include <stdio.h>

// 1 when the article open in art may be read under the read patterns
// (comma-separated ngmatch list; nullptr: no restriction, the file is not
// read), else 0. Reads the header up to its empty line: the first Newsgroups
// line is read whole whatever its length and its groups are matched in order
// (an article without one may be read). The stream is left where it was.
int check_ngperm(FILE *art, const char *read_groups);
