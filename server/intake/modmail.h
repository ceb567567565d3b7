// Moderator mail: the mail paths table (newsgroup pattern -> address format),
// loaded by start-up and only read afterwards (no lock), and mailing an
// unapproved article to the moderator of each of its moderated groups through
// the mail command (POST and IHAVE, on the connection thread).
#pragma once
#include <cstddef>
#include <string>
#include "server/article.h"

constexpr size_t MODERATOR_ADDRESS_SIZE = 256;   // an address with its NUL

// Loads the table from path ("" or nullptr: no table). Returns the line
// count, 0 for none, -1 when the file cannot be read. A later call replaces
// the table (tests).
int read_mailpaths(const char *path);
// Frees the table (tests).
void free_mailpaths();

// Writes the moderator's address of group into addr (size bytes): the last
// enabled line whose pattern matches gives it, its "%s" replaced by the group
// name with every "." turned into "-". 0, or -1 when no line matches (or the
// address would not fit, which is logged).
int moderator_address(const char *group, char *addr, size_t size);

// Mails the article once to the moderator of every group of rec whose flag
// is 'm', in header order, through mailcmd (a "%s" in it is replaced by the
// address quoted for the command processor; with none, a "To:" line naming
// the address opens the mail). The article's own To, Cc, Bcc and Resent-
// headers are left out, so the moderator is the only recipient. 0 when every
// such group was mailed (or there was none); at the first failure (logged)
// MAIL_NO_ADDRESS when the group has no moderator address, else -1 (the mail
// command could not run or failed).
constexpr int MAIL_NO_ADDRESS = -2;
int mail_moderator(const article_record *rec, const char *mailcmd);

// True when the article that the history holds under msgid was only held for
// its moderator: filed in the junk group first (the reply group may hold it
// too), with no Approved header and a group that is moderated now. *entry
// then gets the history path list of that copy ("junk:12" or
// "junk:12,local.reference:3").
bool held_for_moderation(const char *msgid, std::string *entry);
