// Configuration record: the global `cfg` and the run-time text settings, the
// key table of the environment variables, start-up filling and completion, and
// the dump file "korvan.log". Text settings are written only under
// cfg_text_mutex (cfg_set_text); the run-time ones are copied under it.
#include "server/cfg.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <unistd.h>

#include "server/xlat.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"
#include "support/test_hooks.h"

static config_record record;
const config_record &cfg = record;

// The run-time text settings, reached only through runtime_text.
static struct {
    KORVAN_TEXT_SETTINGS(KORVAN_SETTING_NONE, KORVAN_SETTING_ARRAY)
} live;

// Each runtime_text value's field, in the order of the enumeration.
#define LIVE_FIELD(name, ...) live.name,
static char *const live_fields[] = {KORVAN_TEXT_SETTINGS(KORVAN_SETTING_NONE, LIVE_FIELD)};
#undef LIVE_FIELD
static_assert(sizeof live_fields / sizeof live_fields[0] == RUNTIME_TEXTS);

static const char *live_field(runtime_text which) { return live_fields[(size_t)which]; }

const char version[] = "1.01";
const char build_date[] = __DATE__;

static std::mutex cfg_text_mutex;
static int (*local_host_lookup)(char *, int, uint32_t *) = SoGetLocalHost;

#define ROW(field, width, kind, deflt) {record.field, sizeof record.field, #field, deflt, kind},
#define LIVE(field, width, kind, deflt) {live.field, sizeof live.field, #field, deflt, kind},

// Table order is the order of the dump file; row 0 must be the work directory.
static config_entry config_table[] = {
    KORVAN_TEXT_SETTINGS(ROW, LIVE)
    {nullptr, 0, nullptr, nullptr, 0},
};
static_assert(sizeof config_table / sizeof config_table[0] == CONFIG_ROWS + 1);

#undef ROW
#undef LIVE

const config_entry *get_config_table()
{
    return config_table;
}

static const config_entry *row_of(const char *field)
{
    for (const config_entry *row = config_table; row->dest; row++)
        if (row->dest == field)
            return row;
    return nullptr;
}

size_t cfg_field_width(const char *field)
{
    const config_entry *row = row_of(field);
    return row ? row->size : 0;
}

int cfg_set_text(const char *field, const char *value)
{
    const config_entry *row = row_of(field);
    if (!row || !value)
        return -1;
    size_t len = strlen(value);
    if (len >= row->size)
        return -1;
    std::lock_guard<std::mutex> hold(cfg_text_mutex);
    memcpy(row->dest, value, len + 1);
    return 0;
}

int cfg_set_text(runtime_text which, const char *value)
{
    return cfg_set_text(live_field(which), value);
}

size_t cfg_get_text(const char *field, char *out, size_t outsize)
{
    std::lock_guard<std::mutex> hold(cfg_text_mutex);
    size_t len = strlen(field);
    if (outsize > 0) {
        size_t n = len < outsize ? len : outsize - 1;
        memcpy(out, field, n);
        out[n] = '\0';
    }
    return len;
}

std::string cfg_text(const char *field)
{
    std::lock_guard<std::mutex> hold(cfg_text_mutex);
    return std::string(field);
}

std::string cfg_text(runtime_text which) { return cfg_text(live_field(which)); }

void set_local_host_lookup(int (*fn)(char *name, int size, uint32_t *addr))
{
    local_host_lookup = fn ? fn : SoGetLocalHost;
}

// Tasks and descriptors the server keeps for itself beside its connection
// threads and their sockets: its own threads (control, queue, history,
// lookups, synchroniser, searches, one linger thread per host that left), the
// programs it runs, and the files of its stores. A process with little room
// keeps a quarter of it.
constexpr long OWN_TASKS = 64;
constexpr long OWN_FILES = 128;
// Descriptors one connection holds at most: its socket and a file of its
// command. A reader's thread may keep its group's directory open besides, but
// only while the lowest free descriptor lies below a quarter of the limit,
// and it gives the directory back when an article's file cannot be opened
// for want of one.
constexpr long FILES_PER_CONNECTION = 2;

static long beside_own(long room, long own)
{
    return room - (room >= 4 * own ? own : room / 4);
}

static int32_t at_most_int32(long v) { return v > INT32_MAX ? INT32_MAX : (int32_t)v; }

void limits_for_room(const process_room &room, int32_t *threads, int32_t *connections)
{
    // A thread number at the limit is refused, so the limit is the number of
    // connection threads that may run, the refusing one included.
    *threads = room.tasks < 0 ? 0 : at_most_int32(std::max(1L, beside_own(room.tasks, OWN_TASKS)));
    *connections = room.files < 0 ? 0 : at_most_int32(std::max(
        1L, beside_own(room.files, OWN_FILES) / FILES_PER_CONNECTION));
}

int32_t host_limit_for(int32_t threads, int32_t connections)
{
    int32_t least = threads > 0 && (connections <= 0 || threads < connections) ? threads
                                                                               : connections;
    return least <= 0 ? 0 : std::max<int32_t>(1, least / 2);
}

void init_cfg()
{
    {
        std::lock_guard<std::mutex> hold(cfg_text_mutex);
        for (const config_entry *row = config_table; row->dest; row++)
            memset(row->dest, 0, row->size);
    }
    record.chartran_on = 0;
    cfg.quote_limit = 0;
    cfg.force_followup = 0;
    int32_t threads, connections;
    limits_for_room(get_process_room(), &threads, &connections);
    cfg.max_threads = threads;
    cfg.max_connections = connections;
    cfg.host_connections = 0;
    cfg.first_timeout = FIRST_TIMEOUT_DEFAULT;
    cfg.max_load = 0;
    cfg.min_disk_mb = 0;
    cfg.min_core_mb = 0;
    cfg.debug_flags = 0;
    cfg.read_timeout = 3600;
    cfg.article_limit = ARTICLE_LIMIT_DEFAULT;
    cfg.history_cache = HISTORY_CACHE_DEFAULT;
    cfg.overview_cache = OVERVIEW_CACHE_DEFAULT;
    cfg.batch_memory = BATCH_MEMORY_DEFAULT;
    {
        std::lock_guard<std::mutex> hold(cfg_text_mutex);
        read_conf(config_table);
        // A work directory set empty means the current directory: the file
        // defaults built on it are already relative names, so only the field
        // itself (shown in the dump, copied to the temporary directory) is set.
        if (!record.KORVANWORKDIR[0] &&
            !getcwd(record.KORVANWORKDIR, sizeof record.KORVANWORKDIR))
            strcpy(record.KORVANWORKDIR, ".");
    }
    cfg.link_emulation = 1;
    cfg.reply_group = 1;
    cfg.queue_while_flushed = 1;
    cfg.auto_queue = 1;
}

// Node name: the text before the first dot, cut to its field.
static void cut_node_name()
{
    std::lock_guard<std::mutex> hold(cfg_text_mutex);
    char *dot = strchr(record.KORVANNODENAME, '.');
    if (dot)
        *dot = '\0';
}

static void permission_trace(const std::string &path, const char *set, const char *unset,
                             const char *rest)
{
    ksyslog(LOG_DEBUG, "%s%s %s", path.empty() ? unset : set, rest, path.c_str());
}

// A number setting from its text: a decimal number from least to most; any
// other text is logged and gives deflt (in unit), so a typing error never
// lifts a limit.
static long long take_number(const char *field, const char *name, long long least,
                             long long most, long long deflt, const char *unit)
{
    std::string text = cfg_text(field);
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || errno != 0 || *end || v < least || v > most) {
        ksyslog(LOG_WARNING, "Bad %s %s, %lld %s taken", name, text.c_str(), deflt, unit);
        return deflt;
    }
    return v;
}

// A byte count: a decimal number from 1 to most.
static long long take_bytes(const char *field, const char *name, long long most, long long deflt)
{
    return take_number(field, name, 1, most, deflt, "bytes");
}

static void take_byte_settings()
{
    cfg.article_limit = (int32_t)take_bytes(cfg.KORVANMAXARTSIZE, "KORVANMAXARTSIZE", INT32_MAX,
                                            ARTICLE_LIMIT_DEFAULT);
    cfg.history_cache = take_bytes(cfg.KORVANHISTORYCACHE, "KORVANHISTORYCACHE", INT64_MAX / 2,
                                   HISTORY_CACHE_DEFAULT);
    cfg.overview_cache = take_bytes(cfg.KORVANOVERVIEWCACHE, "KORVANOVERVIEWCACHE",
                                    INT64_MAX / 2, OVERVIEW_CACHE_DEFAULT);
    cfg.batch_memory = take_bytes(cfg.KORVANBATCHMEMORY, "KORVANBATCHMEMORY", INT64_MAX / 2,
                                  BATCH_MEMORY_DEFAULT);
}

// The connection settings that follow the limits in force (options included);
// the host limit that they give is written into its field, so the dump shows
// what holds.
static void take_connection_settings()
{
    int32_t host_default = host_limit_for(cfg.max_threads, cfg.max_connections);
    if (cfg.KORVANHOSTCONNECTIONS[0])
        cfg.host_connections = (int32_t)take_number(cfg.KORVANHOSTCONNECTIONS,
                                                    "KORVANHOSTCONNECTIONS", 0, INT32_MAX,
                                                    host_default, "connections");
    else
        cfg.host_connections = host_default;
    cfg_set_text(cfg.KORVANHOSTCONNECTIONS, std::to_string(cfg.host_connections.load()).c_str());
    cfg.first_timeout = (int32_t)take_number(cfg.KORVANFIRSTTIMEOUT, "KORVANFIRSTTIMEOUT", 0,
                                             INT32_MAX, FIRST_TIMEOUT_DEFAULT, "seconds");
    auto shown = [](int32_t limit) { return limit > 0 ? std::to_string(limit) : "none"; };
    ksyslog(LOG_INFO, "Limits: connection threads %s, connections %s, of one host %s",
            shown(cfg.max_threads).c_str(), shown(cfg.max_connections).c_str(),
            shown(cfg.host_connections).c_str());
}

int validate_cfg()
{
    int result = 0;
    std::string host = cfg_text(cfg.KORVANHOSTNAME);
    if (host.find('.') == std::string::npos) {
        char name[sizeof cfg.KORVANHOSTNAME] = "";
        uint32_t addr = 0;
        if (local_host_lookup(name, sizeof name, &addr) == 0) {
            name[sizeof name - 1] = '\0';
            cfg_set_text(cfg.KORVANHOSTNAME, name);
            host = name;
        }
    }
    if (host.empty() || host.find('.') == std::string::npos) {
        ksyslog(LOG_ERR, "Fatal error, bad [KORVAN]HOSTNAME");
        fputs("Set [KORVAN]HOSTNAME to FQDN\n", stderr);
        result = -1;
    } else {
        if (!cfg.KORVANNODENAME[0]) {
            // Only the first label is kept, so cut it before the width bound.
            std::string node = host.substr(0, host.find('.'));
            if (node.size() >= sizeof cfg.KORVANNODENAME) {
                ksyslog(LOG_WARNING, "Node name %s cut to %d characters", node.c_str(),
                        (int)sizeof cfg.KORVANNODENAME - 1);
                node.resize(sizeof cfg.KORVANNODENAME - 1);
            }
            cfg_set_text(cfg.KORVANNODENAME, node.c_str());
        }
        if (!cfg.KORVANPATHHOST[0])
            cfg_set_text(cfg.KORVANPATHHOST, host.c_str());
        if (!cfg.KORVANNEWSMASTER[0]) {
            std::string master = "usenet@" + host;
            if (cfg_set_text(cfg.KORVANNEWSMASTER, master.c_str()) != 0)
                ksyslog(LOG_WARNING, "News master usenet@%s too long, left empty", host.c_str());
        }
    }
    cut_node_name();
    take_byte_settings();
    take_connection_settings();
    if (cfg_text(runtime_text::KORVANTEMPDIR).empty())
        cfg_set_text(runtime_text::KORVANTEMPDIR, cfg.KORVANWORKDIR);
    if (debug_on(DEBUG_PERM)) {
        permission_trace(cfg_text(runtime_text::KORVANHOSTACCESSFILE), "H", "No h",
                         "ostaccess permission file");
        permission_trace(cfg_text(runtime_text::KORVANUSERACCESSFILE), "U", "No u",
                         "seraccess permission file");
        permission_trace(cfg.KORVANCTRLACCESSFILE, "C", "No c", "ontrolaccess permission file");
    }
    std::string tran = cfg_text(runtime_text::KORVANCHARTRANFILE);
    if (!tran.empty() && read_chartrans(tran.c_str()) != -1)
        cfg.chartran_on = 1;
    if (debug_on(DEBUG_CONFIG))
        dump_cfg();
    return result;
}

int dump_cfg()
{
    std::string block;
    time_t now = time(nullptr);
    char stamp[64] = "";
    struct tm tm;
    if (localtime_r(&now, &tm))
        strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm);
    block += "REM " + std::string(stamp) + "\n";
    block += "REM Korvan NNTP Server Version " + std::string(version) + "\n";
    block += "REM Compiled " + std::string(build_date) + "\n";
    {
        std::lock_guard<std::mutex> hold(cfg_text_mutex);
        for (const config_entry *row = config_table; row->dest; row++)
            block += "SET " + std::string(row->var) + "=" + std::string(row->dest) + "&\n";
    }
    block += "\n";

    FILE *f = fopen(CFG_DUMP_FILE, "ae");
    if (!f) {
        ksyslog(LOG_ERR, "Config dump: %s", strerror(errno));
        return -1;
    }
    bool written = fwrite(block.data(), 1, block.size(), f) == block.size();
    int err = errno;
    if (fclose(f) != 0 || !written) {
        ksyslog(LOG_ERR, "Config dump: %s", strerror(written ? errno : err));
        return -1;
    }
    return 0;
}
