// Site queues: writes an article that a feed site takes (whole, with a batch
// line, or as one info line) into the site's queue file, and hands the queue
// on when due (rename to the target, UUCP job, program batch; a program
// site's runner takes each entry, server/feeds/programs.h). Each site's queue
// state is guarded by that site's own mutex, never two at once. Called by
// distrib_art (send_to_site) and the control channel (flush, drop).
#pragma once
#include <string>
#include <vector>

struct site_entry;
struct article_record;

// Mutex time-outs of the call sites (ms).
constexpr long SEND_SITE_TIMEOUT = 42527;
constexpr long FLUSH_SITE_TIMEOUT = 43748;
constexpr long FLUSH_ALL_TIMEOUT = 43757;
constexpr long DROP_SITE_TIMEOUT = 43776;
constexpr long DROP_ALL_TIMEOUT = 43786;

// Writes one article into the site's queue (opening it when none is open) and
// hands the queue on when due: a batch site when batch_limit is not 0 and
// queued_bytes exceeds it, a program site by its runner, every other site
// after each article. The entry is made before the mutex is taken, so the
// senders of a site wait for each other only for its write; a program site's
// sender first waits while the site's program is PROGRAM_QUEUE_BOUND behind.
// 0, or -1 when the mutex was not obtained, the queue could not be opened,
// the article was not written or the hand-on failed.
int send_to_site(site_entry *site, article_record *article);

// With the site's mutex held and its queue open: writes the article (or its
// info line) and counts it in queued_bytes. A failed write cuts a queue file
// back to its length before the entry and logs; 0 or -1.
int write_site_article(site_entry *site, article_record *article);

// With the mutex held and the queue open: writes the info line. 0, or -1 when
// the site needs a stored article and the article has none, or the write failed
// (a queue file is cut back to its length before the line).
int write_info_line(site_entry *site, article_record *article);

// Builds the info line for the site's W letters into out (line feed included,
// unless an H block ends it). Pure: no lock, no output. Used by write_info_line.
void format_info_line(const site_entry *site, const article_record *article, std::string &out);

// With the mutex held: closes the queue and hands it on. 0 (also when nothing
// waits, or the target still exists and the hand-on is postponed), -1 on a
// failure, or the result of the rename or of the UUCP job writer. A postponed
// hand-on stores the target that is still there in *put_off, when given.
int flush_a_site(site_entry *site, std::string *put_off = nullptr);

// A site whose flush was put off: its target still exists (a batch site),
// or articles still wait for its program (a program site).
struct put_off_site {
    const site_entry *site;
    std::string target;          // a batch site's target; empty for a program site
    long waiting = 0;            // a program site's articles that still wait
};

// Flushes one site under its mutex: flush_a_site's result, or -1 when the
// mutex was not obtained. nullptr: logs "Flushing all sites", flushes every
// site in table order (passing over a site whose mutex is not obtained), 0.
// A program site is flushed when the runs of what waited for it have ended,
// waited for up to PROGRAM_FLUSH_WAIT_MS (one wait for all sites); -1 while
// articles still wait. The sites put off are appended to *put_off, when given.
int flush_site(site_entry *site, std::vector<put_off_site> *put_off = nullptr);

// Flushes one site under its mutex and marks it dropped (also when the mutex
// was not obtained); nullptr: every site. A program site's articles are run
// first (within PROGRAM_FLUSH_WAIT_MS); what then still waits stays queued.
// Returns 0.
int drop_site(site_entry *site);

