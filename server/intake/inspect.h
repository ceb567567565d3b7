// Article inspection: decides whether a parsed article is accepted, completes
// its header, and takes the groups and article numbers it will be filed under.
// Also the control-word check, the distribution-list test and the group
// distribution table (loaded once at start-up, read-only afterwards, no lock).
// Called by POST and IHAVE on the connection thread; the start-up loads the table.
#pragma once
#include "server/article.h"

// 1 accepted, 0 refused (the cause logged, and named in rec->refusal for
// the reply). A post passes the client's user
// name ("" when not authenticated), the exclusions of mysite and no
// distributions; a transfer passes no user name (nullptr), the exclusions and
// the distributions of mysite. Either list may be nullptr. Article numbers
// taken here stay used when a later step refuses the article. rec is new or
// reset (reset_article) but for what reception and parse_header filled in.
// checked_id, when not nullptr, is a Message-ID that check_message_id found
// MSGID_OK (the one a peer offered): a Message-ID header of the same text is
// taken as such without a second check.
int inspect_article(article_record *rec, const char *user, const char *const *exclusions,
                    const char *const *distributions, const char *checked_id = nullptr);

// What a Message-ID is worth, the same for every road an article comes by:
// OK when it is "<" left "@" right ">" (neither part empty) of at most
// MSGID_MAX characters, none of them a blank, a control character or an
// angle bracket inside; TOO_LONG when it is longer; BAD otherwise.
enum msgid_check { MSGID_OK, MSGID_BAD, MSGID_TOO_LONG };
msgid_check check_message_id(const char *id);

// Copies the command word of text (lower case) into word (limit + 1 bytes):
// 1 known command, 0 unknown (still accepted), -1 refused (too long, or a
// cancel without "<").
int get_control_command(const char *text, char *word, int limit);


// Loads the group distribution table from path ("" or nullptr: no table).
// Line count, 0 for none, -1 when the file cannot be read. Start-up only.
int read_groupdistrib(const char *path);
// Frees the table (tests, and a second load).
void free_groupdistrib();
// Default distribution for a post to the groups (NULL-terminated list), or
// nullptr. The text lives as long as the table.
const char *get_groupdistrib(const char *const *groups);

// Files the record under name (copied into the record): -1 already filed,
// -2 its entry would not fit the history path list (no number taken), 0 the
// group gives no number, 1 added.
int add_article_group(article_record *rec, const char *name);
