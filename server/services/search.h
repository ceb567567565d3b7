// Search service: a post to "local.grep" becomes a search job that waits its
// turn in a queue; a worker thread runs the search program (no shell) over the
// article directories of the requested groups and files a copy of every hit
// into the poster's own result group. Called by POST on the connection thread;
// the queue has its own lock.
#pragma once

// The search group a post must name first.
constexpr const char GREP_GROUP[] = "local.grep";
// Searches that run at once; further jobs wait, none is dropped.
constexpr int GREP_MAX_RUNNING = 4;

// True for the search group and its result groups (local.grep.*), which no
// search reads: a search would otherwise copy the hits of earlier ones.
bool never_searched(const char *group);

// Starts a search for the poster: subject is "patterns:text" and is cut at
// its first colon in place; from is the From value (not changed). read_groups
// holds the poster's read patterns (nullptr: every group may be read); only
// groups they accept are searched; an empty search text searches nothing.
// 0 when the job was queued, -1 when the request is malformed (no From, no
// colon, no address, result group too long), with what is wrong, a phrase
// for the refusal ("search Subject without a colon"), in *why unless why is
// nullptr.
int start_grep(char *subject, const char *from, const char *read_groups, const char **why);

// A worker's routine (argument unused): runs queued jobs, freeing each, until
// the queue is empty.
void grep_thread(void *);

// The result group name for a From value into out (size bytes): "local.grep"
// and the address parts in reverse order. 0, or -1 when the value holds no
// address or the name does not fit.
int grep_group_name(const char *from, char *out, unsigned long size);
