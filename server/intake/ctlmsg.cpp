// Control messages: cancels and Supersedes (carried out only for the author of
// the named article, as its stored copy's From or poster-given Sender shows),
// newgroup and rmgroup requests as command lines for the administrator (only
// when every word is plain), and the log lines of the other commands.
// Connection thread and control channel; no lock of its own (the history
// and the stores lock inside); a cancel under way is named by a journal file
// that the next start finishes from.
#include "server/intake/ctlmsg.h"
#include "server/intake/filing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/artspool.h"
#include "newsdb/history.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/words.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/split.h"
#include "support/test_hooks.h"

// The address part of an originator text, or "" when it has none.
static std::string address_of(const char *originator)
{
    if (!originator)
        return "";
    std::string copy = originator;
    char *addr = nullptr;
    if (get_originator(copy.data(), &addr, nullptr) != 0 || !addr)
        return "";
    std::string result = addr;
    while (!result.empty() && is_blank(result.back()))
        result.pop_back();
    size_t start = result.find_first_not_of(" \t");
    return start == std::string::npos ? "" : result.substr(start);
}

int same_address(const char *a, const char *b)
{
    if (!a || !b || !*a || !*b)
        return 0;
    const char *at_a = strrchr(a, '@'), *at_b = strrchr(b, '@');
    size_t local_a = at_a ? (size_t)(at_a - a) : strlen(a);
    size_t local_b = at_b ? (size_t)(at_b - b) : strlen(b);
    if (local_a != local_b || strncmp(a, b, local_a) != 0)
        return 0;
    if (!at_a || !at_b)
        return !at_a && !at_b;
    return strcasecmp(at_a + 1, at_b + 1) == 0;
}

// ---- Cancels ---------------------------------------------------------------------

// A cancel goes in three steps, so that a kill at any point leaves nothing
// the next start does not finish: a journal file, written whole before
// anything changes, names the message-id and its path list (spool/cancels,
// one file per cancel under way); the history's mark, written out at once,
// after which no reader finds the article by its message-id; the files, the
// full copy last, each removal named in its group's index before the file
// goes, so that the next open of the group finishes it. The journal file
// goes last. finish_cancels, at the start, finishes what a journal file names.

constexpr char CANCEL_JOURNAL_DIR[] = "/cancels";
static std::atomic<unsigned long> journal_seq{0};
static std::atomic<void (*)(const char *)> step_probe{nullptr};

void set_cancel_step_probe(void (*fn)(const char *step)) { step_probe = fn; }

static void step_done(const char *step)
{
    if (void (*fn)(const char *) = step_probe.load())
        fn(step);
}

static std::string journal_dir()
{
    return cfg.KORVANSPOOLDIR[0] ? cfg.KORVANSPOOLDIR + std::string(CANCEL_JOURNAL_DIR)
                                 : std::string(CANCEL_JOURNAL_DIR + 1);
}

// Writes the journal file of a cancel of msgid whose files are refs: its
// path, or "" after logging why it could not be written.
static std::string begin_cancel(const char *msgid, const std::vector<spool_ref> &refs)
{
    const std::string text = std::string(msgid) + " " + format_path_list(refs) + "\n";
    const std::string prefix = journal_dir() + "/" + std::to_string((long)getpid()) + ".";
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string path = prefix + std::to_string(++journal_seq);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ENOENT && make_path_dirs(path.c_str()) == 0)
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;   // left by an earlier run of the same process number
        bool written = fd >= 0 && write_all(fd, text.data(), text.size()) == 0;
        int err = errno;
        if (fd >= 0)
            close(fd);
        if (written)
            return path;
        if (fd >= 0)
            unlink(path.c_str());
        ksyslog(LOG_ERR, "Cancel of %.200s not begun: %s: %s", msgid, path.c_str(), strerror(err));
        return "";
    }
    ksyslog(LOG_ERR, "Cancel of %.200s not begun: no free name in %s", msgid,
            journal_dir().c_str());
    return "";
}

static void end_cancel(const std::string &journal)
{
    if (!journal.empty() && unlink(journal.c_str()) != 0 && errno != ENOENT)
        ksyslog(LOG_ERR, "%s: %s", journal.c_str(), strerror(errno));
}

// Removes the files of refs, the full copy (the first) last; a file that
// holds another article (a damaged path list) stays.
static void remove_files(const char *msgid, const std::vector<spool_ref> &refs)
{
    for (auto it = refs.rbegin(); it != refs.rend(); ++it)
        if (artfile_is(*it, msgid) != 0)
            removed_overview(it->group.c_str(), it->number, spool_removal::retried_quiet);
}

int cancel_art(const char *msgid)
{
    // The path list is read, journaled and then marked only when it is still
    // the one read (a held copy's approval replaces it): else read again.
    for (int attempt = 0; attempt < 3; attempt++) {
        std::vector<spool_ref> refs;
        history_refs(msgid, &refs);   // none when absent, cancelled, malformed or without files
        std::string journal;
        if (!refs.empty() && (journal = begin_cancel(msgid, refs)).empty())
            return -1;
        if (!journal.empty())
            step_done("journaled");
        int rc = history_cancel(msgid, refs);
        if (rc == 0) {
            step_done("marked");
            remove_files(msgid, refs);
        }
        end_cancel(journal);
        if (rc != 1)
            return rc;
    }
    return -1;
}

// One journal file: "message-id path-list" and a line end, which a file cut
// short by a kill lacks (its cancel had not begun). false when it is not that.
static bool read_journal(const std::string &path, std::string *msgid,
                         std::vector<spool_ref> *refs)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    char buf[HISTLINE_BUILD];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4 * sizeof buf)
        text.append(buf, n);
    fclose(f);
    size_t blank = text.find(' ');
    if (text.empty() || text.back() != '\n' || blank == std::string::npos || blank == 0)
        return false;
    text.pop_back();
    *msgid = text.substr(0, blank);
    return parse_path_list(text.c_str() + blank + 1, refs) == 0 && !refs->empty();
}

int finish_cancels()
{
    const std::string dir = journal_dir();
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *ent = readdir(d))
            if (ent->d_name[0] != '.')
                names.push_back(ent->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    int finished = 0;
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        std::string msgid;
        std::vector<spool_ref> refs;
        if (!read_journal(path, &msgid, &refs)) {
            ksyslog(LOG_NOTICE, "%s: no cancel to finish, removed", path.c_str());
        } else if (history_cancel(msgid.c_str(), refs) != 1) {
            // Marked now or before (or the line is gone): the files follow.
            remove_files(msgid.c_str(), refs);
            ksyslog(LOG_NOTICE, "Cancel of %.200s cut short, finished", msgid.c_str());
            finished++;
        } else {
            ksyslog(LOG_NOTICE, "Cancel of %.200s cut short before its mark, and its path list "
                    "changed since: not finished", msgid.c_str());
        }
        end_cancel(path);
    }
    return finished;
}

// The value of one header of a stored article, whole and unfolded, blanks
// around it cut; "" when the header is absent.
static std::string stored_value(FILE *art, const char *name)
{
    std::string v;
    if (fseek(art, 0, SEEK_SET) != 0 || get_headeritem(art, name, &v) != 0)
        return "";
    size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
    return b == std::string::npos ? "" : v.substr(b, e - b + 1);
}

static std::string domain_of(const std::string &addr)
{
    size_t at = addr.rfind('@');
    return at == std::string::npos ? "" : addr.substr(at + 1);
}

// The Sender that a post without login gets: the local part of its From,
// "@" and the client's host, which NNTP-Posting-Host records. Everybody on
// that host gets the same one, so it proves nothing.
static bool made_up_sender(const std::string &sender, const std::string &from,
                           const std::string &posting_host)
{
    if (posting_host.empty())
        return false;
    std::string local = from.substr(0, from.find('@'));
    return same_address(sender.c_str(), (local + "@" + posting_host).c_str()) == 1;
}

// 1 when the sender of the cancelling article wrote the article msgid, as
// its stored copy shows; 0 when not; -1 when no stored copy can be read.
// The canceller's full From address must be the stored From address, or the
// stored Sender address when the poster gave that Sender. A Sender made up
// from a local part and the client's host counts for nobody; one made from a
// login (login@path host) counts only for a post under the same login.
static int sender_is_author(const article_record *rec, const char *msgid)
{
    FILE *art = openartbyid(msgid);
    if (!art)
        return -1;
    const std::string from = address_of(stored_value(art, "From").c_str());
    const std::string sender = address_of(stored_value(art, "Sender").c_str());
    const std::string posting_host = stored_value(art, "NNTP-Posting-Host");
    fclose(art);

    const std::string canceller = address_of(rec->slots[H_FROM].value);
    if (same_address(canceller.c_str(), from.c_str()))
        return 1;
    if (sender.empty())
        return 0;
    // First the login: a client on the server's own host has the path host as
    // its name, so its made-up Sender and a login's look alike.
    if (rec->sender_verified &&
        same_address(address_of(rec->slots[H_SENDER].value).c_str(), sender.c_str()))
        return 1;
    if (made_up_sender(sender, from, posting_host))
        return 0;
    if (strcasecmp(domain_of(sender).c_str(), cfg_text(cfg.KORVANPATHHOST).c_str()) == 0)
        return 0;
    return same_address(canceller.c_str(), sender.c_str());
}

static int checked_cancel(const article_record *rec, const char *msgid, const char *why)
{
    int author = sender_is_author(rec, msgid);
    if (author < 0) {
        ksyslog(LOG_DEBUG, "%s of %.200s: no stored article", why, msgid);
        return -1;
    }
    if (author == 0) {
        ksyslog(LOG_NOTICE, "%s of %.200s refused: sender is not the author", why, msgid);
        return -1;
    }
    return cancel_art(msgid);
}

// ---- Command lines ---------------------------------------------------------------------

static int append_line(const char *file, const std::string &line)
{
    FILE *f = xfopen(file, "a");
    if (!f) {
        ksyslog(LOG_ERR, "%s: %s", file, strerror(errno));
        return -1;
    }
    bool failed = fwrite(line.data(), 1, line.size(), f) != line.size();
    int err = errno;
    if (fclose(f) != 0 || failed) {
        ksyslog(LOG_ERR, "%s: %s", file, strerror(failed ? err : errno));
        return -1;
    }
    return 0;
}

int queue_newgroup_cmd(const char *file, const char *control, const char *addr)
{
    // The third word (moderated ...) stands in place of the default " y".
    const char *p = skip_blanks(skip_word(skip_blanks(control)));
    p = skip_blanks(skip_word(p));
    std::string line = std::string("korvctl -u") + addr + " " + control + (*p ? "" : " y") + " " +
                       addr + "\n";
    return append_line(file, line);
}

int queue_rmgroup_cmd(const char *file, const char *control, const char *addr)
{
    return append_line(file, std::string("korvctl -u") + addr + " " + control + "\n");
}

// A word that the command processor takes as itself: letters, digits and
// ". - _ + @", not beginning with "-".
static bool plain_word(const char *w, size_t len)
{
    if (len == 0 || w[0] == '-')
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)w[i];
        if (!isalnum(c) && !strchr(".-_+@", c))
            return false;
    }
    return true;
}

// The address and every word of the Control value are plain, and the group
// (the second word) is a valid newsgroup name.
static bool plain_request(const char *control, const std::string &addr)
{
    if (!plain_word(addr.data(), addr.size()))
        return false;
    int words = 0;
    for (const char *p = skip_blanks(control); *p; p = skip_blanks(p)) {
        const char *end = skip_word(p);
        if (!plain_word(p, (size_t)(end - p)))
            return false;
        if (++words == 2 && !valid_newsgroup(std::string(p, (size_t)(end - p)).c_str()))
            return false;
        p = end;
    }
    return words >= 2;
}

static int group_request(const article_record *rec, bool newgroup)
{
    const char *control = rec->slots[H_CONTROL].value;
    const char *msgid = rec->slots[H_MESSAGE_ID].value;
    std::string addr = address_of(rec->slots[H_FROM].value);
    if (!control || !plain_request(control, addr)) {
        ksyslog(LOG_NOTICE, "%s control %s refused: unsafe or missing words",
                newgroup ? "Newgroup" : "Rmgroup", msgid ? msgid : "");
        return -1;
    }
    return newgroup ? queue_newgroup_cmd(NEWGROUP_CMD_FILE, control, addr.c_str())
                    : queue_rmgroup_cmd(RMGROUP_CMD_FILE, control, addr.c_str());
}

int process_control(article_record *rec)
{
    const char *word = rec->control_word;
    if (!*word) {
        const char *superseded = rec->slots[H_SUPERSEDES].value;
        return superseded ? checked_cancel(rec, superseded, "Supersedes") : 0;
    }
    if (strcmp(word, "cancel") == 0) {
        const char *control = rec->slots[H_CONTROL].value;
        if (!control)
            return -1;
        const char *msgid = skip_blanks(skip_word(skip_blanks(control)));
        return checked_cancel(rec, msgid, "Cancel");
    }
    if (strcmp(word, "newgroup") == 0)
        return group_request(rec, true);
    if (strcmp(word, "rmgroup") == 0)
        return group_request(rec, false);
    static const char *const logged[] = {"checkgroups", "ihave", "sendme",
                                         "sendsys", "senduuname", "version"};
    for (const char *known : logged) {
        if (strcmp(word, known) == 0) {
            ksyslog(LOG_DEBUG, "Got %s control", known);
            break;
        }
    }
    return 0;
}
