// Configuration record: every setting of the server, filled from the
// environment (init_cfg), overwritten by options, completed by validate_cfg.
// Afterwards the control channel changes the integer settings (atomics) and
// the run-time text settings, which live behind cfg.cpp's own mutex and are
// reached only through runtime_text; every text field of cfg is read-only.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include "support/sizes.h"
#include "support/textfile.h"

// Every text setting, once: one row per variable in the order of the key
// table, which is the order of the dump file (row 0 must be the work
// directory). FIELD rows are text fields of cfg, read-only to every reader;
// LIVE rows are the run-time settings that the control channel may replace,
// not fields of cfg: any thread reads them as copies through
// cfg_text(runtime_text::X) and writes them whole with cfg_set_text. Each row:
// variable, width with the NUL, kind of default (support/textfile.h), default.
// The runtime_text values, the text fields of cfg, the run-time fields and
// the key table's rows are all made from this list.
#define KORVAN_TEXT_SETTINGS(FIELD, LIVE) \
    FIELD(KORVANWORKDIR,           PATH_SIZE, CONF_EMPTY,       nullptr)                    \
    LIVE (KORVANSIGNFILE,          PATH_SIZE, CONF_EMPTY,       nullptr)                    \
    LIVE (KORVANCHARTRANFILE,      PATH_SIZE, CONF_EMPTY,       nullptr)                    \
    FIELD(KORVANPIDFILE,           PATH_SIZE, CONF_WORKFILE,    "korvan.pid")               \
    FIELD(KORVANNEWSDIR,           PATH_SIZE, CONF_WORKFILE,    "news")                     \
    FIELD(KORVANOVERDIR,           PATH_SIZE, CONF_WORKFILE,    "news")                     \
    FIELD(KORVANACTIVEFILE,        PATH_SIZE, CONF_WORKFILE,    "active")                   \
    FIELD(KORVANACTIVETIMES,       PATH_SIZE, CONF_WORKFILE,    "active.times")             \
    FIELD(KORVANDISTRIBUTIONSFILE, PATH_SIZE, CONF_WORKFILE,    "distributions")            \
    FIELD(KORVANNEWSGROUPSFILE,    PATH_SIZE, CONF_WORKFILE,    "newsgroups")               \
    FIELD(KORVANSUBSCRIPTIONSFILE, PATH_SIZE, CONF_WORKFILE,    "subscriptions")            \
    FIELD(KORVANNEWSFEEDSFILE,     PATH_SIZE, CONF_WORKFILE,    "newsfeeds")                \
    FIELD(KORVANHISTORY,           PATH_SIZE, CONF_WORKFILE,    "history")                  \
    FIELD(KORVANSEQF,              PATH_SIZE, CONF_WORKFILE,    "SEQF")                     \
    FIELD(KORVANSPOOLDIR,          PATH_SIZE, CONF_WORKFILE,    "spool")                    \
    LIVE (KORVANTEMPDIR,           PATH_SIZE, CONF_ENVVAR,      "TMP")                      \
    FIELD(KORVANSMAILCALL,         260,       CONF_TEXT,        "sendmail -t -oi")          \
    FIELD(KORVANGREPCALL,          260,       CONF_TEXT,        "grep -sli")                \
    FIELD(KORVANRNEWSCALL,         260,       CONF_TEXT,        "rnews")                    \
    FIELD(KORVANCOMPRESSCALL,      260,       CONF_TEXT,        "gzip -c")                  \
    FIELD(KORVANJUNKGROUP,         255,       CONF_TEXT,        "junk")                     \
    FIELD(KORVANDUPEGROUP,         255,       CONF_TEXT,        "duplicates")               \
    FIELD(KORVANCONTROLGROUP,      255,       CONF_TEXT,        "control")                  \
    LIVE (KORVANHOSTACCESSFILE,    PATH_SIZE, CONF_WORKFILE_IF, "nntp_access")              \
    LIVE (KORVANUSERACCESSFILE,    PATH_SIZE, CONF_WORKFILE_IF, "user_access")              \
    FIELD(KORVANCTRLACCESSFILE,    PATH_SIZE, CONF_WORKFILE_IF, "ctrl_access")              \
    FIELD(KORVANGROUPDISTRIBFILE,  PATH_SIZE, CONF_WORKFILE_IF, "group.distrib")            \
    FIELD(KORVANMAILPATHSFILE,     PATH_SIZE, CONF_WORKFILE_IF, "mailpaths")                \
    FIELD(KORVANOVERVIEWFMTFILE,   PATH_SIZE, CONF_WORKFILE_IF, "overview.fmt")             \
    FIELD(KORVANNODENAME,          32,        CONF_ENVVAR,      "HOSTNAME")                 \
    FIELD(KORVANHOSTNAME,          256,       CONF_ENVVAR,      "HOSTNAME")                 \
    FIELD(KORVANPATHHOST,          256,       CONF_ENVVAR,      "HOSTNAME")                 \
    FIELD(KORVANNEWSMASTER,        256,       CONF_EMPTY,       nullptr)                    \
    FIELD(KORVANPATHMASTER,        256,       CONF_TEXT,        "not-for-mail")             \
    FIELD(NNTPNEIGHBOR,            256,       CONF_ENVVAR,      "NNTPSERVER")               \
    LIVE (KORVANORGANIZATION,      128,       CONF_EMPTY,       nullptr)                    \
    FIELD(KORVANMIMEVERSION,       128,       CONF_EMPTY,       nullptr)                    \
    FIELD(KORVANMIMETYPE,          128,       CONF_EMPTY,       nullptr)                    \
    FIELD(KORVANMIMEENCODING,      128,       CONF_EMPTY,       nullptr)                    \
    LIVE (KORVANDISTRIBUTION,      128,       CONF_EMPTY,       nullptr)                    \
    LIVE (KORVANLOGNAME,           128,       CONF_ENVVAR,      "USER")                     \
    FIELD(KORVANNEWSPORT,          128,       CONF_TEXT,        "nntp")                     \
    FIELD(KORVANCONTROLPORT,       128,       CONF_TEXT,        "119")                      \
    FIELD(KORVANCONTROLADDR,       128,       CONF_TEXT,        "127.0.0.1")                \
    FIELD(KORVANHEADERDUMMY,       32,        CONF_EMPTY,       nullptr)                    \
    FIELD(KORVANWELCOME,           128,       CONF_TEXT,        "Korvan NNTP server ready") \
    FIELD(KORVANMAXARTSIZE,        32,        CONF_TEXT,        "67108864")                 \
    FIELD(KORVANHISTORYCACHE,      32,        CONF_TEXT,        "8388608")                  \
    FIELD(KORVANOVERVIEWCACHE,     32,        CONF_TEXT,        "4194304")                  \
    FIELD(KORVANBATCHMEMORY,       32,        CONF_TEXT,        "134217728")                \
    FIELD(KORVANHOSTCONNECTIONS,   32,        CONF_EMPTY,       nullptr)                    \
    FIELD(KORVANFIRSTTIMEOUT,      32,        CONF_TEXT,        "60")

#define KORVAN_SETTING_NONE(...)
#define KORVAN_SETTING_NAME(name, ...) name,
#define KORVAN_SETTING_ONE(...) +1
#define KORVAN_SETTING_ARRAY(name, width, ...) char name[width];

enum class runtime_text { KORVAN_TEXT_SETTINGS(KORVAN_SETTING_NONE, KORVAN_SETTING_NAME) };

// The run-time text settings, and all rows of the key table.
constexpr size_t RUNTIME_TEXTS = 0 KORVAN_TEXT_SETTINGS(KORVAN_SETTING_NONE, KORVAN_SETTING_ONE);
constexpr size_t CONFIG_ROWS = 0 KORVAN_TEXT_SETTINGS(KORVAN_SETTING_ONE, KORVAN_SETTING_ONE);

// Every other setting: the FIELD rows' text, then the integer settings. The
// text fields are NUL-terminated arrays named after their variable,
// read-only to every reader: written only through cfg_set_text, by the
// start-up (environment, options, validation) before other threads read them
// (and by tests). Integer settings are atomics that any thread may read and
// the control channel may change: read and assign them plainly
// (cfg.debug_flags & DEBUG_CMD, cfg.quote_limit = n); pass them to
// printf-style calls as (int)cfg.x or cfg.x.load().
struct config_record {
    KORVAN_TEXT_SETTINGS(KORVAN_SETTING_ARRAY, KORVAN_SETTING_NONE)

    mutable std::atomic<int32_t> chartran_on;          // 1 once a translation file loaded
    mutable std::atomic<int32_t> link_emulation;       // 1: one full copy + link stubs (-xl clears)
    mutable std::atomic<int32_t> reply_group;          // local reply group rule (-xr clears)
    mutable std::atomic<int32_t> queue_while_flushed;  // IHAVE queues while flushed (-xq clears)
    mutable std::atomic<int32_t> auto_queue;           // incoming queue works by itself (-xQ clears)
    mutable std::atomic<int32_t> quote_limit;          // -Q; 0 off
    mutable std::atomic<int32_t> force_followup;       // -F; 0 off
    mutable std::atomic<int32_t> max_threads;          // -lt; by default what the process may start
    mutable std::atomic<int32_t> max_connections;      // -lc; by default what its descriptors allow
    mutable std::atomic<int32_t> host_connections;     // connections of one address (KORVANHOSTCONNECTIONS); 0 off
    mutable std::atomic<int32_t> max_load;             // -ls
    mutable std::atomic<int32_t> min_disk_mb;          // -lf
    mutable std::atomic<int32_t> min_core_mb;          // -lm
    mutable std::atomic<int32_t> debug_flags;          // debug mask, bits below
    mutable std::atomic<int32_t> read_timeout;         // client line reads, default 3600 (-W)
    mutable std::atomic<int32_t> first_timeout;        // seconds for a connection's first command (KORVANFIRSTTIMEOUT); 0: read_timeout
    mutable std::atomic<int32_t> article_limit;        // bytes of one POST or IHAVE article (KORVANMAXARTSIZE)
    mutable std::atomic<int64_t> history_cache;        // bytes of history index pages kept (KORVANHISTORYCACHE)
    mutable std::atomic<int64_t> overview_cache;       // bytes of overview and group index data kept (KORVANOVERVIEWCACHE)
    mutable std::atomic<int64_t> batch_memory;         // bytes all XBATCH batches being received may hold (KORVANBATCHMEMORY)
};

// The record, read-only but for its atomics (cfg.cpp owns the writable one).
extern const config_record &cfg;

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
// Memory the history index and the overview store keep unless
// KORVANHISTORYCACHE and KORVANOVERVIEWCACHE say otherwise.
constexpr int64_t HISTORY_CACHE_DEFAULT = 8 * 1024 * 1024;
constexpr int64_t OVERVIEW_CACHE_DEFAULT = 4 * 1024 * 1024;
// Bytes that the XBATCH batches being received at one time may hold together
// unless KORVANBATCHMEMORY says otherwise: two of the largest.
constexpr int64_t BATCH_MEMORY_DEFAULT = 128 * 1024 * 1024;

// Seconds a connection has for its first command unless KORVANFIRSTTIMEOUT
// says otherwise (afterwards each command has read_timeout).
constexpr int32_t FIRST_TIMEOUT_DEFAULT = 60;

// The default thread and connection limits for what the process may still
// have (get_process_room): each leaves room for the server's own threads,
// children and files, so that admission refuses with 400 before the system
// refuses a thread or a descriptor; 0 (off) where nothing bounds the process.
// The default limit of one host's connections is half the smaller of the two
// (0 when both are off).
struct process_room;
void limits_for_room(const process_room &room, int32_t *threads, int32_t *connections);
int32_t host_limit_for(int32_t threads, int32_t connections);

// Clears every text field, sets the integer defaults (read_timeout 3600,
// article_limit ARTICLE_LIMIT_DEFAULT, the four switches 1, max_threads and
// max_connections from the process's room, the rest 0) and fills the text
// fields from the environment.
void init_cfg();

// Completes host, node, path host, news master and temporary directory, takes
// the article limit from KORVANMAXARTSIZE, the cache sizes from
// KORVANHISTORYCACHE and KORVANOVERVIEWCACHE and the batch memory from
// KORVANBATCHMEMORY (positive decimal byte counts), the limit of one host's
// connections from KORVANHOSTCONNECTIONS (empty: host_limit_for the limits in
// force, written back into the field) and the first command's time from
// KORVANFIRSTTIMEOUT (decimal numbers, 0 off); any other text is logged and
// the default kept. Loads the translation file, logs the connection limits,
// dumps under debug C. -1 when no dotted host name could be found ("Fatal
// error, bad [KORVAN]HOSTNAME"); the other steps run anyway.
int validate_cfg();

// Appends one REM/SET block to "korvan.log" in the current directory; 0, or -1
// after logging "Config dump: <error>".
int dump_cfg();

// The CONFIG_ROWS rows of the key table, ended by a row whose dest is NULL.
const config_entry *get_config_table();

// Width (with NUL) of a text field of cfg, 0 when field is not one of them.
size_t cfg_field_width(const char *field);

// Replaces a text setting whole under the lock: a run-time one at any time, a
// field of cfg only before other threads read it. -1 (unchanged) when field
// is not a text field of cfg or value does not fit the setting's width.
int cfg_set_text(runtime_text which, const char *value);
int cfg_set_text(const char *field, const char *value);

// Copies a text setting under the lock: as a string, or into out (cut to
// outsize, always NUL-terminated; returns the full length). Fields of cfg may
// as well be read directly.
std::string cfg_text(runtime_text which);
std::string cfg_text(const char *field);
size_t cfg_get_text(const char *field, char *out, size_t outsize);
