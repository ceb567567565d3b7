// Program sites (a program site without batch): the articles such a site
// takes wait in its queue file, spool/queue/NAME, as rnews batch entries,
// and a thread of the site's own runs the site's command for each, one run
// per entry, in the order they were queued, at idle priority (the programs
// too); no connection thread waits for a program. How far the runs have
// come is marked in spool/queue/.NAME.ran, so a stop or a kill loses
// nothing: the next start runs what was left (an entry whose run a kill cut
// short runs again). The blocks of entries that ran are given back as the
// runs go on; the file is cut to nothing by the first article after all of
// it ran. The runner takes no lock that a sender waits for.
#pragma once
#include <sys/types.h>

struct site_entry;

// Bytes that may wait for one site's program; an article for the site then
// waits until the program has taken the oldest (logged once a minute).
constexpr long PROGRAM_QUEUE_BOUND = 64L << 20;
// How long a flush waits for the runs of what waited when it came, and a
// stop for the run in progress.
constexpr long PROGRAM_FLUSH_WAIT_MS = 20000;
constexpr long PROGRAM_STOP_WAIT_MS = 10000;

// 1 for a site whose articles go to a run of its command each (program type,
// no batch).
int is_program_site(const site_entry *site);

// Before an article is queued, without the site's mutex: waits while as many
// bytes as PROGRAM_QUEUE_BOUND wait for the site's program (not once the
// runs are stopped).
void program_wait_for_room(site_entry *site);

// With the site's mutex held and its queue file open: makes the site's
// runner (which takes up what the file holds, setting a damaged file aside,
// and may close the site's queue file for that) unless it has one; else,
// while the runner is between entries, cuts a file whose entries have all
// run, or sets aside one where the runner found no entry (closing the
// site's queue file). 0, or -1 logged when no thread could be started.
int program_runner_ready(site_entry *site);

// With the site's mutex held, after an entry was written whole: the queue
// file is now end bytes long; the runner takes the entry.
void program_queued(site_entry *site, off_t end);

// Waits until the runs of every entry that waited when called have ended, or
// until deadline_ms (an ms_count() reading): the number of entries that still
// wait then (0 when all ran). Takes no site mutex.
long program_flush(site_entry *site, unsigned long deadline_ms);

// At start-up: a runner for each program site whose queue file is there, so
// that what a stop or a kill left is run. 0, or -1 when a thread could not
// be started (logged).
int start_program_sites();

// Ends every runner after its run in progress (waiting at most
// PROGRAM_STOP_WAIT_MS for it): what waits stays in the queue files for the
// next start, and is logged per site. The runners are gone afterwards.
void stop_program_sites();

// For the tests' table reset (free_feeds): ends the runners as the stop does,
// and frees them; runners may be made again afterwards.
void end_program_runners();
