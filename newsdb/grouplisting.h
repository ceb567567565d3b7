// Group index from a listing: a new ".index" made from what a group's
// directory holds (newsdb/spool.h lists it) and the places of the lines its
// ".overview" holds (newsdb/overfmt.h reads them), for an index that is
// missing or damaged. Holds no lock and no state: the group index
// (groupindex.cpp) calls it outside every lock while filings wait aside.
#pragma once
#include "newsdb/groupfile.h"

// Lists the group's article files and makes the index of them at made->path
// (a temporary name; the caller renames it into place), each entry taking
// its file's time as its arrival and the place of its line in the
// ".overview" at over_path, with room for the entry of keep_top (the highest
// article of the index it replaces, 0 none). 1 made (open in *made), 0 the
// group has no articles and nothing to keep (no file made), -1 a failure
// (logged).
int grouplisting_make(const char *group, const std::string &over_path, int32_t keep_top,
                      gfile *made);
