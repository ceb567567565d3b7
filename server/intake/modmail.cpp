// Moderator mail: the mail paths table, mailing an unapproved article to the
// moderators of its moderated groups, and telling which stored articles are
// held for their moderator. The table is filled by start-up and only read
// afterwards, so it needs no lock; each mail runs through its own pipe on the
// calling connection thread.
#include "server/intake/modmail.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/artspool.h"
#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/article.h"
#include "server/words.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/textfile.h"

namespace {

struct mailpath {
    const char *pattern;      // "" when the line was refused
    const char *format;
    int count;                // "%s" in format
};

string_list mail_lines = nullptr;
std::vector<mailpath> mailpaths_table;

// Headers of the article that must not choose the recipients of the copy.
// The name is compared without blanks around it ("Bcc :" is still Bcc).
bool recipient_header(const char *name)
{
    while (*name == ' ' || *name == '\t')
        name++;
    size_t len = strlen(name);
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t'))
        len--;
    auto is = [&](const char *key) {
        return len == strlen(key) && strncasecmp(name, key, len) == 0;
    };
    return is("To") || is("Cc") || is("Bcc") || (len >= 7 && strncasecmp(name, "Resent-", 7) == 0);
}

// The text quoted for the command processor: one word, nothing in it special.
std::string shell_quote(const char *text)
{
    std::string out = "'";
    for (const char *p = text; *p; p++) {
        if (*p == '\'')
            out += "'\\''";
        else
            out += *p;
    }
    return out + "'";
}

// fmt filled as printf fills a format of one "%s": value in its place,
// "%%" made "%".
std::string put_string(const char *fmt, const std::string &value)
{
    std::string out;
    for (const char *p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            out += '%';
            p++;
        } else if (p[0] == '%' && p[1] == 's') {
            out += value;
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

// Mails the article to one address; 0, or -1 after logging.
int mail_one(const article_record *rec, const char *mailcmd, const char *addr)
{
    int count = strings_in_format(mailcmd);
    std::string cmd = count == 1 ? put_string(mailcmd, shell_quote(addr)) : std::string(mailcmd);
    FILE *pipe = kpopen(cmd.c_str(), "wb");
    if (!pipe) {
        ksyslog(LOG_ERR, "Failed to run %s", cmd.c_str());
        return -1;
    }
    // The other headers that name recipients are left out of the copy.
    bool ok = true;
    if (count == 0 && fprintf(pipe, "To: %s\n", addr) < 0)
        ok = false;
    if (ok && spew_article_without(pipe, rec, recipient_header) < 0)
        ok = false;
    int status = kpclose(pipe);
    if (status != 0) {
        ksyslog(LOG_ERR, "%s returned %d", cmd.c_str(), status / 256);
        return -1;
    }
    if (!ok) {
        ksyslog(LOG_ERR, "Failed to run %s", cmd.c_str());
        return -1;
    }
    return 0;
}

} // namespace

void free_mailpaths()
{
    mailpaths_table.clear();
    free_textfile(mail_lines);
    mail_lines = nullptr;
}

int read_mailpaths(const char *path)
{
    free_mailpaths();
    if (!path || !*path)
        return 0;
    int n = load_textfile(path, &mail_lines);
    if (n <= 0)
        return n;
    for (int i = 0; i < n; i++) {
        char *line = mail_lines[i];
        mailpath e{"", "", 0};
        char *blank = strchr(line, ' ');
        if (!blank) {
            ksyslog(LOG_ERR, "Bad line in %s: %s", path, line);
        } else {
            *blank = '\0';
            char *format = blank + 1 + strspn(blank + 1, " \t");
            int count = strings_in_format(format);
            if (count < 0 || count > 1)
                ksyslog(LOG_ERR, "Bad format in %s: %s", path, format);
            else
                e = mailpath{line, format, count};
        }
        mailpaths_table.push_back(e);
    }
    return n;
}

int moderator_address(const char *group, char *addr, size_t size)
{
    for (size_t i = mailpaths_table.size(); i-- > 0;) {
        const mailpath &e = mailpaths_table[i];
        if (!*e.pattern || !wildmat(group, e.pattern))
            continue;
        std::string dashed = group;
        for (char &ch : dashed)
            if (ch == '.')
                ch = '-';
        std::string out = e.count == 1 ? put_string(e.format, dashed) : std::string(e.format);
        if (out.size() >= size) {
            ksyslog(LOG_ERR, "Address for %s too long", group);
            return -1;
        }
        memcpy(addr, out.c_str(), out.size() + 1);
        return 0;
    }
    return -1;
}

int mail_moderator(const article_record *rec, const char *mailcmd)
{
    for (int i = 0; i < rec->groups_list.size(); i++) {
        if ((size_t)i >= rec->group_flags.size() || rec->group_flags[i] != 'm')
            continue;
        const char *group = rec->groups_list[i];
        char addr[MODERATOR_ADDRESS_SIZE];
        if (moderator_address(group, addr, sizeof addr) < 0) {
            ksyslog(LOG_INFO, "No mailing address for %s", group);
            return MAIL_NO_ADDRESS;
        }
        if (mail_one(rec, mailcmd, addr) < 0)
            return -1;
    }
    return 0;
}

bool held_for_moderation(const char *msgid, std::string *entry)
{
    // The held copy is filed in junk first; the reply group may hold it too.
    std::vector<spool_ref> refs;
    if (history_refs(msgid, &refs) != 1)
        return false;
    std::string junk = cfg_text(cfg.KORVANJUNKGROUP);
    if (junk.empty() || refs[0].group != junk)
        return false;
    for (size_t i = 1; i < refs.size(); i++)
        if (refs[i].group != "local.reference")
            return false;
    FILE *art = spool_open(refs[0]);
    if (!art)
        return false;
    std::string value;
    bool moderated = false;
    if (get_headeritem(art, "Approved", &value) < 0) {
        rewind(art);
        if (get_headeritem(art, "Newsgroups", &value) == 0) {
            for (char &ch : value)
                ch = (char)tolower((unsigned char)ch);
            word_list groups;
            split_words(value.c_str(), ',', &groups);
            for (const char *group : groups) {
                if (test_active(group) == 'm') {
                    moderated = true;
                    break;
                }
            }
        }
    }
    fclose(art);
    if (moderated)
        *entry = format_path_list(refs);
    return moderated;
}
