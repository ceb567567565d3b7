// Configuration record: every setting of the server in one global record `cfg`,
// filled from the environment (init_cfg), overwritten by options, completed by
// validate_cfg and later changed only by the control channel. Text fields are
// guarded by cfg.cpp's own mutex; integer settings are atomics.
//
// HOW TO READ AND WRITE cfg (every thread, every helper the same way):
// - Text fields are NUL-terminated char arrays named after their variable
//   (cfg.KORVANNEWSDIR ...). On the main thread before other threads start,
//   read and write them directly (writes of options: cfg_set_text).
// - After start-up these eight fields can be replaced by the control channel:
//       KORVANHOSTACCESSFILE KORVANUSERACCESSFILE KORVANDISTRIBUTION
//       KORVANORGANIZATION   KORVANSIGNFILE       KORVANTEMPDIR
//       KORVANCHARTRANFILE   KORVANLOGNAME
//   Any thread reads them only through cfg_text(cfg.X) or cfg_get_text(cfg.X,
//   buf, size), which copy under the lock; never keep a pointer to them.
//   Every other text field is fixed once validate_cfg has run and may be read
//   directly (cfg_text is always correct too). Writers use cfg_set_text only:
//   the whole value is replaced under the lock, never rewritten in place.
// - Integer settings are std::atomic<int32_t>: read and assign them plainly
//   (cfg.debug_flags & DEBUG_CMD, cfg.read_timeout, cfg.quote_limit = n); pass
//   them to printf-style calls as (int)cfg.x or cfg.x.load().
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include "support/textfile.h"

struct config_record {
    char KORVANWORKDIR[260];
    char KORVANPIDFILE[260];
    char KORVANNEWSDIR[260];
    char KORVANOVERDIR[260];
    char KORVANACTIVEFILE[260];
    char KORVANACTIVETIMES[260];
    char KORVANDISTRIBUTIONSFILE[260];
    char KORVANNEWSGROUPSFILE[260];
    char KORVANSUBSCRIPTIONSFILE[260];
    char KORVANOVERVIEWFMTFILE[260];
    char KORVANNEWSFEEDSFILE[260];
    char KORVANHISTORY[260];
    char KORVANSEQF[260];
    char KORVANMAILPATHSFILE[260];
    char KORVANSPOOLDIR[260];
    char KORVANTEMPDIR[260];
    char KORVANCHARTRANFILE[260];
    char KORVANSIGNFILE[260];
    char KORVANRNEWSCALL[260];
    char KORVANSMAILCALL[260];
    char KORVANGREPCALL[260];
    char KORVANCOMPRESSCALL[260];
    char KORVANJUNKGROUP[255];
    char KORVANDUPEGROUP[255];
    char KORVANCONTROLGROUP[255];
    char KORVANHOSTACCESSFILE[260];
    char KORVANUSERACCESSFILE[260];
    char KORVANCTRLACCESSFILE[260];
    char KORVANGROUPDISTRIBFILE[260];
    char KORVANNODENAME[32];
    char KORVANHOSTNAME[256];
    char KORVANPATHHOST[256];
    char KORVANNEWSMASTER[256];
    char KORVANPATHMASTER[256];
    char NNTPNEIGHBOR[256];
    char KORVANORGANIZATION[128];
    char KORVANMIMEVERSION[128];
    char KORVANMIMETYPE[128];
    char KORVANMIMEENCODING[128];
    char KORVANDISTRIBUTION[128];
    char KORVANWELCOME[128];
    char KORVANLOGNAME[128];
    char KORVANNEWSPORT[128];
    char KORVANCONTROLPORT[128];
    char KORVANCONTROLADDR[128];
    char KORVANHEADERDUMMY[32];
    char KORVANMAXARTSIZE[32];

    std::atomic<int32_t> chartran_on;          // 1 once a translation file loaded
    std::atomic<int32_t> link_emulation;       // 1: one full copy + link stubs (-xl clears)
    std::atomic<int32_t> reply_group;          // local reply group rule (-xr clears)
    std::atomic<int32_t> queue_while_flushed;  // IHAVE queues while flushed (-xq clears)
    std::atomic<int32_t> auto_queue;           // incoming queue works by itself (-xQ clears)
    std::atomic<int32_t> quote_limit;          // -Q; 0 off
    std::atomic<int32_t> force_followup;       // -F; 0 off
    std::atomic<int32_t> max_threads;          // -lt
    std::atomic<int32_t> max_connections;      // -lc
    std::atomic<int32_t> max_load;             // -ls
    std::atomic<int32_t> min_disk_mb;          // -lf
    std::atomic<int32_t> min_core_mb;          // -lm
    std::atomic<int32_t> debug_flags;          // debug mask, bits below
    std::atomic<int32_t> read_timeout;         // client line reads, default 3600 (-W)
    std::atomic<int32_t> article_limit;        // bytes of one POST or IHAVE article (KORVANMAXARTSIZE)
};

extern config_record cfg;

// Bits of cfg.debug_flags (letter of option -d in the comment).
constexpr int32_t DEBUG_SOCK_R = 1 << 1;    // r (no operation tests it)
constexpr int32_t DEBUG_SOCK_S = 1 << 2;    // s (no operation tests it)
constexpr int32_t DEBUG_CMD = 1 << 5;       // c: failed client commands
constexpr int32_t DEBUG_TELEGRAM = 1 << 6;  // t (no operation tests it)
constexpr int32_t DEBUG_N = 1 << 7;         // n (no operation tests it)
constexpr int32_t DEBUG_FEEDREAD = 1 << 8;  // F: reading the newsfeeds file
constexpr int32_t DEBUG_FEED = 1 << 9;      // f: feeding sites
constexpr int32_t DEBUG_PERM = 1 << 10;     // P: access permission checks
constexpr int32_t DEBUG_M = 1 << 11;        // m (no operation tests it)
constexpr int32_t DEBUG_CONFIG = 1 << 12;   // C: configuration dump at start-up
constexpr int32_t DEBUG_DUPE = 1 << 13;     // control channel's d (untested)
constexpr int32_t DEBUG_JUNK = 1 << 14;     // j: junked articles
constexpr int32_t DEBUG_DIST = 1 << 16;     // D: Distribution decisions

inline bool debug_on(int32_t bit) { return (cfg.debug_flags.load(std::memory_order_relaxed) & bit) != 0; }

// Build identity: "1.01" and the build date in the form "Jan 27 1997".
extern const char version[];
extern const char build_date[];

// Name of the dump file, written in the current directory.
constexpr const char CFG_DUMP_FILE[] = "korvan.log";

// Largest article POST and IHAVE take unless KORVANMAXARTSIZE says otherwise.
constexpr int32_t ARTICLE_LIMIT_DEFAULT = 64 * 1024 * 1024;

// Clears every text field, sets the integer defaults (read_timeout 3600,
// article_limit ARTICLE_LIMIT_DEFAULT, the four switches 1, the rest 0) and
// fills the text fields from the environment.
void init_cfg();

// Completes host, node, path host, news master and temporary directory, takes
// the article limit from KORVANMAXARTSIZE (a positive decimal byte count; any
// other text is logged and the default kept), loads the translation file,
// dumps under debug C. -1 when no dotted host name could be found ("Fatal
// error, bad [KORVAN]HOSTNAME"); the other steps run anyway.
int validate_cfg();

// Appends one REM/SET block to "korvan.log" in the current directory; 0, or -1
// after logging "Config dump: <error>".
int dump_cfg();

// The 47 rows of the key table, ended by a row whose dest is NULL.
const config_entry *get_config_table();

// Width (with NUL) of a text field of cfg, 0 when field is not one of them.
size_t cfg_field_width(const char *field);

// Replaces a text field whole under the lock. -1 (field unchanged) when field
// is not a text field of cfg or value does not fit its width.
int cfg_set_text(char *field, const char *value);

// Copies a text field under the lock: into out (cut to outsize, always
// NUL-terminated; returns the field's full length) or as a string.
size_t cfg_get_text(const char *field, char *out, size_t outsize);
std::string cfg_text(const char *field);
