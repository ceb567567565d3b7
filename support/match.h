// Wildcard matching: one text against one pattern (wildmat), a newsgroup name
// against a comma-separated list of patterns with "!" exclusions (ngmatch), and
// the case-sensitive star-only matcher of NEWNEWS (restreql). No state, no
// allocation; every call is linear-backtracking, safe on patterns from clients.
#pragma once

// 1 when the whole text matches the whole pattern, else 0. "*" any run, "?" any
// one byte, "\" quotes the next byte, "[...]" a class ("^" negates, ranges with
// "-", members compared exactly). Literals compare without regard to case.
int wildmat(const char *text, const char *pattern);

// The matcher behind wildmat: 1 match, 0 no match, -1 the text ran out while
// the pattern still needed characters.
int wildmat_core(const char *text, const char *pattern);

// 1 when no "!"-item of the comma-separated list matches the group and at least
// one plain item does; an empty list matches every group. The list is not
// changed; blanks belong to the patterns.
int ngmatch(const char *group, const char *list);

// Case-sensitive match where "*" (any run, also empty) is the only special
// character: 1 when the whole text matches the whole pattern, else 0.
int restreql(const char *pattern, const char *text);
