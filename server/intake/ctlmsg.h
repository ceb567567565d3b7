// Control messages: cancels (also by Supersedes), checked against the author
// of the cancelled article, and newgroup/rmgroup requests written as command
// lines into "newgroup.cmd" and "rmgroup.cmd" for the administrator.
// Runs on the connection thread (and the control channel for cancel_art);
// the history takes its own lock, nothing is kept between calls.
#pragma once
#include "server/article.h"

constexpr const char NEWGROUP_CMD_FILE[] = "newgroup.cmd";
constexpr const char RMGROUP_CMD_FILE[] = "rmgroup.cmd";

// Acts on the record as the inspection left it: a cancel or a Supersedes by
// the author of the named article cancels it; newgroup and rmgroup append a
// command line when every word is safe; other commands are only logged.
// 0, or -1 when nothing was done for a request (the caller ignores it).
int process_control(article_record *rec);

// Cancels the history entry of msgid and removes every stored file of the
// article: 0 when the history cancelled it, else -1 (nothing removed).
// No sender check: callers that need one make it first. A journal file in
// the spool directory's "cancels" names the cancel while it is under way.
int cancel_art(const char *msgid);
// At the start, before any client: finishes every cancel a kill cut short,
// as its journal file names it (the history's mark, the files still there),
// each logged. The number finished.
int finish_cancels();

// Append one command line to file: 0, or -1 after a log line when the file
// cannot be opened or closed. Words are not checked here.
int queue_newgroup_cmd(const char *file, const char *control, const char *addr);
int queue_rmgroup_cmd(const char *file, const char *control, const char *addr);

// 1 when two addresses name the same mailbox: local parts equal exactly,
// domains equal ignoring case. Either nullptr or empty: 0.
int same_address(const char *a, const char *b);
