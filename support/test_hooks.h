// Test hooks: the settings and probes of every layer that exist for the
// tests, fuzz harnesses and benches (shorter waits, a fixed clock, a log
// capture). It lies in support/, the lowest layer, and includes nothing of the
// project, so that each definition's file (in support/, newsdb/ or server/)
// includes it without reaching upward.
#pragma once
#include <stdint.h>

// --- support/ ------------------------------------------------------------------
// Records go to fn instead of the system log; nullptr stops capturing
// (support/platform.cpp).
void log_set_capture(void (*fn)(int level, const char *text));
// The pause of load_file between attempts on a held lock (1000 ms;
// support/textfile.cpp).
void set_load_retry_pause(long ms);
// The pause of xfopen, xrename and xremove between attempts on a held lock
// (500 ms; support/files.cpp).
void set_file_retry_pause(long ms);
// The clock of the log of failed accepts (ms_count; nullptr restores it) and
// the pause after each failure (1000 ms; 0 restores it); also starts a new
// window of the log (support/sostream.cpp).
void set_accept_failure_clock(unsigned long (*now)(), long pause_ms);

// --- newsdb/ -------------------------------------------------------------------
// Length of one idle tick of the history flushing thread in ms (default 1000;
// ten idle ticks trigger a flush; newsdb/history.cpp).
void history_flush_tick(long ms);
// The widest copy spew_arttext may use for the lines of an article read
// whole, so that each is tried on any processor: 2 (the default) pieces of
// 32 bytes where the processor has the instructions, 1 two halves of 16
// bytes, 0 a search and a copy of each line (newsdb/artspool.cpp).
void set_spew_copy(int widest);
// Pause between the 20 attempts to lock the history index for writing
// (1000 ms; newsdb/histjournal.cpp).
void nidx_retry_pause(long ms);
// Pages the history index may grow to (0: the default, 2^31-1; at least
// the header, root and journal pages; newsdb/histtree.cpp).
void set_history_page_limit(long pages);
// Entries of one sort run of the history index's bulk build before it goes
// to a file (0: the default, 2^22; newsdb/histbuild.cpp).
void set_history_build_run(long entries);
// From the index file's write after the next `after` ones on (a write of
// the bulk build apart), every write fails with EIO when fail is set, else
// the first of them ends the process at once, as a kill would; after < 0:
// off (newsdb/histcache.cpp).
void set_history_write_fault(long after, int fail);
// The window of the history's failure reports (60000 ms: one line a
// minute of a kind); also starts new windows (newsdb/histcache.cpp).
void set_history_report_window(long ms);
// Bits of the history index's key hash kept (0: all), so that keys collide
// (newsdb/histpage.cpp). Set it while no history is open: a thread's last
// descent keeps the hash made under the mask of its time.
void set_history_hash_mask(uint64_t mask);
// Presence checks that the history answered beside its lock so far
// (newsdb/history.cpp).
long history_unlocked_answers();
// Called with the path of each spool file just removed (nullptr: none), so
// that a test ends the process there as a kill would (newsdb/spool.cpp).
void set_spool_removal_probe(void (*fn)(const char *path));
// 0 writes spool files under named temporaries, 1 (the default) tries
// anonymous files first again (newsdb/spool.cpp).
void set_spool_anonymous(int on);
// Probes of an open history database and its index: the record file, for a
// test that grows it from outside (newsdb/histdb.cpp); the levels of the
// tree (1: the root only; -1 on a failure; newsdb/histtree.cpp); the entries
// of the page the last search ended in, with the number of pages above it in
// *depth (-1 when none; newsdb/histtree.cpp); the bytes the index keeps in
// memory (newsdb/histjournal.cpp).
struct history_db;
struct hrec_file;
struct nidx_index;
hrec_file *hdb_records(const history_db *d);
int nidx_depth(nidx_index *x);
int nidx_last_page(const nidx_index *x, int *depth);
long long nidx_memory(const nidx_index *x);

// --- server/ -------------------------------------------------------------------
// Replaces SoGetLocalHost for validate_cfg; nullptr restores it (server/cfg.cpp).
void set_local_host_lookup(int (*fn)(char *name, int size, uint32_t *addr));
// The length of one wait step of the grab and the shut-down command (1000 ms
// by default; the connection threads wait a tenth of it), and the call that
// ends the process (default _exit; server/modes.cpp).
void set_control_tick_ms(long ms);
void set_control_exit(void (*fn)(int code));
// Lines per window and the window's length of the control refusal log; also
// starts a new window (server/conn/access.cpp).
void set_refusal_log_limit(int burst, long window_ms);
// false: the control sender's socket owner is found from /proc/net/udp only,
// as where the kernel cannot be asked (server/conn/access.cpp).
void set_sock_diag(bool on);
// The delay before a host's summary (15000 ms by default; server/conn/clientab.cpp).
void set_linger_ms(long ms);
// Replaces the load meter's average (31 while nothing is late); the meter
// goes on from it (server/conn/clientab.cpp).
void set_load_average(uint32_t avg);
// Replaces the clock of the inspection; nullptr restores time()
// (server/intake/inspect.cpp).
void set_inspect_clock(long (*now)());
// Called with "journaled" once a cancel's journal file is written and with
// "marked" once its history line is marked (nullptr: none), so that a test
// ends the process there as a kill would (server/intake/ctlmsg.cpp).
void set_cancel_step_probe(void (*fn)(const char *step));
// Frees the feed site table, its lines, copies and mutexes, and clears
// mysite, so that read_newsfeeds can run again; program sites' runners are
// ended first (server/feeds/feeds.cpp).
void free_feeds();
// The bytes that may wait for one program site's program (0: the default,
// PROGRAM_QUEUE_BOUND; server/feeds/programs.cpp).
void set_program_queue_bound(long bytes);
// Drops the kept UUCP job number: the next job_id reads the sequence file
// again, after something else wrote it (server/feeds/uucp.cpp).
void job_id_forget();
// Length of one wait step of the overview synchroniser while the server is not
// running (1000 ms by default) and of one step of its stop's bounded wait
// (200 ms; server/services/oversync.cpp).
void set_oversync_ticks(long delay_ms, long stop_step_ms);
// The length of one of the respool thread's 30 waiting steps (1000 ms;
// server/services/incoming.cpp).
void set_artque_tick_ms(long ms);
// Bytes of arguments one run of the search program may pass (0: the default,
// a quarter of the system's limit and at most 1 MiB; server/services/search.cpp).
void set_grep_arg_budget(unsigned long bytes);
