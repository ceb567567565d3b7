// Program entry of korvan: banner, settings, options, the checks of the work
// directory, pid file, a table of start-up steps (the files of a new site,
// listening socket, stores, control channel, client table) that unwinds
// itself, the first connection thread; then the main thread alone waits for
// downshut or a signal (blocked in every thread). The orderly end (the
// shut-down command, SIGTERM, SIGINT) ends with status 0; a start that fails
// ends with 2; the other signals abort.
#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/overfmt.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/conn/access.h"
#include "server/conn/clientab.h"
#include "server/conn/commands.h"
#include "server/control/control.h"
#include "server/feeds/feeds.h"
#include "server/feeds/programs.h"
#include "server/feeds/uucp.h"
#include "server/services/incoming.h"
#include "server/intake/ctlmsg.h"
#include "server/intake/inspect.h"
#include "server/intake/intake_commands.h"
#include "server/intake/modmail.h"
#include "server/reader/reader_commands.h"
#include "server/services/oversync.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "support/test_hooks.h"
#include <arpa/inet.h>
#include <atomic>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

static FILE *pid_file = nullptr;
static bool pid_created = false;
static int active_loaded = 0;
static bool unclean_start = false;     // a pid file was left by the last run
static int log_options = LOG_CONS | LOG_NDELAY | LOG_NOWAIT;
static int listen_sock = -1;
static time_t start_time;
static sigset_t term_signals;

static const char usage_text[] =
    "usage: korvan [options]\n"
    "\n"
    "options:\n"
    "  -a<filename>      host permisson file        (nntp_access)\n"
    "  -A<filename>      user permisson file        (user_access)\n"
    "  -c<filename>      control permisson file     (ctrl_access)\n"
    "  -D<distribution>  distribution overwrite\n"
    "  -d<flags>         debugging flags\n"
    "  -F<number>        force followup\n"
    "  -l<limit>         system load limits\n"
    "  -n<directory>     news home directory        (news)\n"
    "  -O<organization>  organization overwrite\n"
    "  -p<portnumber>    tcp port                   (nntp)\n"
    "  -Q<quotelimit>    posting quotation limit\n"
    "  -S<filename>      signature file\n"
    "  -T<filename>      character translation file\n"
    "  -t<directory>     temporary directory\n"
    "  -u<user-id>       id of user running korvan\n"
    "  -x<flags>         exclusion flags\n"
    "\n"
    "debugging flags:\n"
    "  a  active file processing     j  junked articles\n"
    "  c  client command failures    m  heap dump\n"
    "  C  configuration dump         n  accounting\n"
    "  d  dupe logging               o  log to console\n"
    "  D  distribution header        P  access permissions\n"
    "  f  site feeding               p  log with pid\n"
    "  F  site feeding init          t  client communication\n"
    "  h  history file processing    v  overview processing\n"
    "\n"
    "system load limits:\n"
    "  c<number>  max. number of connected hosts\n"
    "  f<MBytes>  min. disk space\n"
    "  m<MBytes>  min. core space\n"
    "  s<number>  max. system load\n"
    "  t<number>  max. number of connections\n"
    "\n"
    "exclusion flags:\n"
    "  l  disable link emulation\n"
    "  Q  disable automatic queue processing\n"
    "  q  disable queueing while flushed\n"
    "  r  disable local reply group\n";

static void usage() { fputs(usage_text, stderr); }

// --- Pid file ------------------------------------------------------------------

// Closes the pid file and removes it, but after a failed start one that the
// last run left: that run's end is still to be mended by the next start.
static void close_pid_file(bool failed_start)
{
    if (pid_file) {
        fclose(pid_file);
        pid_file = nullptr;
    }
    if (pid_created && cfg.KORVANPIDFILE[0] && !(failed_start && unclean_start))
        unlink(cfg.KORVANPIDFILE);
    pid_created = false;
}

// 1 when pid is a live process other than us whose program is korvan.
static int names_running_korvan(long pid)
{
    if (pid <= 0 || pid == (long)getpid())
        return 0;
    if (kill((pid_t)pid, 0) != 0 && errno != EPERM)
        return 0;
    char path[64], comm[64] = "";
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    if (!fgets(comm, sizeof comm, f))
        comm[0] = '\0';
    fclose(f);
    comm[strcspn(comm, "\n")] = '\0';
    return strcmp(comm, "korvan") == 0;
}

// Creates the pid file, held under an exclusive lock while we run. A file that
// names a running korvan is left alone and the start refused (exit 8). Sets
// *existed when a file was found (the last run did not shut down in order).
static void create_pid_file(bool *existed)
{
    const char *path = cfg.KORVANPIDFILE;
    struct stat st;
    *existed = stat(path, &st) == 0;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(path);
        exit(8);
    }
    char old[32] = "";
    ssize_t n = pread(fd, old, sizeof old - 1, 0);
    old[n > 0 ? n : 0] = '\0';
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || names_running_korvan(strtol(old, nullptr, 10))) {
        fprintf(stderr, "korvan: %s names a running korvan (pid %ld), not started\n", path,
                strtol(old, nullptr, 10));
        close(fd);
        exit(8);
    }
    if (ftruncate(fd, 0) != 0 || !(pid_file = fdopen(fd, "w"))) {
        perror(path);
        close(fd);
        exit(8);
    }
    pid_created = true;
    fprintf(pid_file, "%u\n", (unsigned)getpid());
    fflush(pid_file);
    if (*existed)
        fputs("\aWARNING!\a Previous run didn't shut down properly\n"
              "\a         The history, the group indexes and the active table are mended\n"
              "\a         as they open; the log says what was done\n", stderr);
}

// --- Options -------------------------------------------------------------------

static int leading_number(const char *s)
{
    long v = 0;
    while (isdigit((unsigned char)*s) && v < 1000000000L)
        v = v * 10 + (*s++ - '0');
    return (int)v;
}

static void set_exclusion_flags(const char *text)
{
    for (; *text; text++) {
        switch (*text) {
        case 'l': cfg.link_emulation = 0; break;
        case 'Q': cfg.auto_queue = 0; break;
        case 'q': cfg.queue_while_flushed = 0; break;
        case 'r': cfg.reply_group = 0; break;
        default: fprintf(stderr, "Unknown option -x%c ignored", *text); break;
        }
    }
}

static void set_load_limits(const char *text)
{
    while (*text) {
        std::atomic<int32_t> *limit = nullptr;
        switch (*text) {
        case 'c': limit = &cfg.max_connections; break;
        case 't': limit = &cfg.max_threads; break;
        case 's': limit = &cfg.max_load; break;
        case 'f': limit = &cfg.min_disk_mb; break;
        case 'm': limit = &cfg.min_core_mb; break;
        default: fprintf(stderr, "Unknown option -l%c ignored", *text); break;
        }
        text++;
        if (limit && isdigit((unsigned char)*text)) {
            *limit = leading_number(text);
            while (isdigit((unsigned char)*text))
                text++;
        }
        if (*text)
            text++;            // the separator (or the character after a bad letter)
    }
}

static void set_debug_flags(const char *text)
{
    for (; *text; text++) {
        int32_t bit = 0;
        switch (*text) {
        case 'a': debug_active(1); break;
        case 'b': debug_clientab(1); break;
        case 'c': bit = DEBUG_CMD; break;
        case 'C': bit = DEBUG_CONFIG; break;
        case 'd': debug_groupindex(1); break;
        case 'D': bit = DEBUG_DIST; break;
        case 'f': bit = DEBUG_FEED; break;
        case 'F': bit = DEBUG_FEEDREAD; break;
        case 'h': debug_history(1); break;
        case 'j': bit = DEBUG_JUNK; break;
        case 'm': bit = DEBUG_M; break;
        case 'n': bit = DEBUG_N; break;
        case 'o': log_options |= LOG_PERROR; break;
        case 'p': log_options |= LOG_PID; break;
        case 'P': bit = DEBUG_PERM; break;
        case 'r': bit = DEBUG_SOCK_R; SoStreamDebug(1); break;
        case 's': bit = DEBUG_SOCK_S; SoStreamDebug(1); break;
        case 't': bit = DEBUG_TELEGRAM; SoStreamDebug(1); break;
        case 'v': debug_overview(1); debug_oversync(1); break;
        default: fprintf(stderr, "Unknown option -d%c ignored", *text); break;
        }
        if (bit)
            cfg.debug_flags |= bit;
    }
}

static void bad_option()
{
    usage();
    exit(1);
}

template <typename Setting> static void set_text_option(Setting field, int letter, const char *value)
{
    if (cfg_set_text(field, value) != 0) {
        fprintf(stderr, "korvan: argument of -%c too long\n", letter);
        bad_option();
    }
}

static void parse_options(int argc, char **argv)
{
    int ch;
    opterr = 1;
    // "+": stop at the first word that is not an option.
    while ((ch = getopt(argc, argv, "+?a:A:c:D:d:F:i:l:n:O:p:Q:r:S:T:t:u:W:x:")) != -1) {
        switch (ch) {
        case 'a': set_text_option(runtime_text::KORVANHOSTACCESSFILE, ch, optarg); break;
        case 'A': set_text_option(runtime_text::KORVANUSERACCESSFILE, ch, optarg); break;
        case 'c': set_text_option(cfg.KORVANCTRLACCESSFILE, ch, optarg); break;
        case 'D': set_text_option(runtime_text::KORVANDISTRIBUTION, ch, optarg); break;
        case 'd': set_debug_flags(optarg); break;
        case 'F': cfg.force_followup = leading_number(optarg); break;
        case 'i': break;
        case 'l': set_load_limits(optarg); break;
        case 'n': set_text_option(cfg.KORVANNEWSDIR, ch, optarg); break;
        case 'O': set_text_option(runtime_text::KORVANORGANIZATION, ch, optarg); break;
        case 'p': set_text_option(cfg.KORVANNEWSPORT, ch, optarg); break;
        case 'Q': cfg.quote_limit = leading_number(optarg); break;
        case 'r': set_text_option(cfg.KORVANRNEWSCALL, ch, optarg); break;
        case 'S': set_text_option(runtime_text::KORVANSIGNFILE, ch, optarg); break;
        case 'T': set_text_option(runtime_text::KORVANCHARTRANFILE, ch, optarg); break;
        case 't': set_text_option(runtime_text::KORVANTEMPDIR, ch, optarg); break;
        case 'u': set_text_option(runtime_text::KORVANLOGNAME, ch, optarg); break;
        case 'W': cfg.read_timeout = leading_number(optarg); break;
        case 'x': set_exclusion_flags(optarg); break;
        default: bad_option();
        }
    }
}

// --- Ending --------------------------------------------------------------------

// The exit status of a start that failed, whatever the step: the service
// manager learns that it failed, and the unit does not start it again (the
// cause wants the administrator; the last log line names its step).
constexpr int EXIT_START_FAILED = 2;

// The last log line, the pid file, and the exit: 0 after an orderly run, else
// EXIT_START_FAILED. Other threads may still run, so the process ends with
// _exit once the streams are flushed.
[[noreturn]] static void end_run(int code)
{
    unsigned long secs = (unsigned long)(time(nullptr) - start_time);
    if (code != 0)
        ksyslog(LOG_ERR, "Korvan stopped after %lu seconds with error %d", secs, code);
    else
        ksyslog(LOG_NOTICE, "Korvan stopped after %lu seconds", secs);
    close_pid_file(code != 0);
    fflush(nullptr);
    _exit(code == 0 ? 0 : EXIT_START_FAILED);
}

// A setting for the end-to-end tests, which no site sets: true with its
// value when the variable holds a number from lo to hi (other text is
// logged and ignored).
static bool test_setting(const char *name, long lo, long hi, long *value)
{
    const char *text = getenv(name);
    if (!text)
        return false;
    char *end;
    long v = strtol(text, &end, 10);
    if (end == text || *end || v < lo || v > hi) {
        ksyslog(LOG_WARNING, "%s=%s ignored", name, text);
        return false;
    }
    *value = v;
    return true;
}

// The process ends, as a kill ends it, once this many spool files were removed.
static std::atomic<long> removals_left{0};

static void end_at_removal(const char *)
{
    if (removals_left.fetch_sub(1) == 1)
        raise(SIGKILL);
}

// KORVAN_TEST_ONLY_TICK_MS: the length in ms (1 to 1000) of the one-second
// step of the fixed waits, so tests need not wait them out: the host linger
// (15 steps), the shut-down command and the grab, and the incoming queue's
// cycle (30 steps). KORVAN_TEST_ONLY_HISTORY_PAGES: the pages the history
// index may grow to, so that a test fills it with a few hundred articles.
// KORVAN_TEST_ONLY_KILL_AT_REMOVAL: the process is killed right after the
// n-th spool file it removes, so that a test cuts a cancel short there.
static void apply_test_settings()
{
    long ms, pages, removals;
    if (test_setting("KORVAN_TEST_ONLY_TICK_MS", 1, 1000, &ms)) {
        set_control_tick_ms(ms);
        set_artque_tick_ms(ms);
        set_linger_ms(15 * ms);
        ksyslog(LOG_WARNING, "Test delays: a second of the fixed waits lasts %ld ms", ms);
    }
    if (test_setting("KORVAN_TEST_ONLY_HISTORY_PAGES", 1, 0x7fffffffL, &pages)) {
        set_history_page_limit(pages);
        ksyslog(LOG_WARNING, "Test limit: the history index takes at most %ld pages", pages);
    }
    if (test_setting("KORVAN_TEST_ONLY_KILL_AT_REMOVAL", 1, 0x7fffffffL, &removals)) {
        removals_left = removals;
        set_spool_removal_probe(end_at_removal);
        ksyslog(LOG_WARNING, "Test fault: killed at spool file removal %ld", removals);
    }
}

// Every command family, in any order: the table keeps its rows in HELP order.
static const command_rows *const command_families[] = {
    &article_commands, &authinfo_commands, &group_commands, &help_commands, &list_commands,
    &newnews_commands, &over_commands, &transfer_commands, &xbatch_commands,
};

// A word in two families is a fault of the program, found before anything starts.
static void add_command_families()
{
    for (const command_rows *rows : command_families) {
        if (add_commands(*rows) != 0) {
            fputs("FATAL ERROR: a command word is in two families\n", stderr);
            abort();
        }
    }
}

// A start-up step's failure line; while the start-up runs, errors reach
// standard error too.
static int startup_failed(const char *text)
{
    ksyslog(LOG_ERR, "%s", text);
    return -1;
}

// --- The work directory --------------------------------------------------------

// The name of the user uid, or its number.
static std::string user_name(uid_t uid)
{
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        return found->pw_name;
    return "uid " + std::to_string((unsigned long)uid);
}

// Root in a work directory of another user would make files there that the
// user cannot write (the active file, the sequence file, news/), and the next
// start as that user would look up and store nothing: refused.
static int refuse_root_elsewhere()
{
    struct stat st;
    if (geteuid() != 0 || stat(cfg.KORVANWORKDIR, &st) != 0 || st.st_uid == 0)
        return 0;
    std::string owner = user_name(st.st_uid);
    ksyslog(LOG_ERR,
            "Not started as root in %s, which belongs to %s: files made there by root "
            "would be closed to %s; start korvan as %s",
            cfg.KORVANWORKDIR, owner.c_str(), owner.c_str(), owner.c_str());
    return -1;
}

// How korvan writes a store, for the check before it starts.
enum store_write {
    WRITTEN_IN_PLACE,   // opened for writing or appending: the file itself (or, while
                        // it does not exist, its directory)
    REPLACED,           // made anew beside it and renamed over it: its directory
    STORE_DIRECTORY,    // files are made in it (or, while it does not exist, above it)
};

struct store_place {
    const char *path;
    const char *suffix;
    store_write how;
};

// The nearest directory at or above path that exists.
static std::string existing_dir(std::string path)
{
    struct stat st;
    while (!(stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return ".";
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return path;
}

// 0 when korvan may write the store as it does; else -1 after saying what it
// cannot write, and the owner when another user's file or directory is why.
static int check_store(const store_place &place)
{
    if (!place.path[0])
        return 0;
    std::string path = std::string(place.path) + place.suffix;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    std::string target = path;
    int mode = W_OK | X_OK;
    if (place.how == WRITTEN_IN_PLACE && exists)
        mode = W_OK;
    else
        target = existing_dir(path);   // a directory itself, else the one it lies in
    if (faccessat(AT_FDCWD, target.c_str(), mode, AT_EACCESS) == 0)
        return 0;
    int err = errno;
    struct stat owner;
    if ((err == EACCES || err == EPERM) && stat(target.c_str(), &owner) == 0 &&
        owner.st_uid != geteuid())
        ksyslog(LOG_ERR, "Cannot write %s: it belongs to %s, and korvan runs as %s",
                target.c_str(), user_name(owner.st_uid).c_str(), user_name(geteuid()).c_str());
    else
        ksyslog(LOG_ERR, "Cannot write %s: %s", target.c_str(), strerror(err));
    return -1;
}

// Every store korvan writes, checked before anything is made or opened: a
// start that could not store is refused, rather than one that looks up and
// answers every post with a failure.
static int check_stores()
{
    const store_place places[] = {
        {cfg.KORVANWORKDIR, "", STORE_DIRECTORY},
        {cfg.KORVANPIDFILE, "", WRITTEN_IN_PLACE},
        {cfg.KORVANACTIVEFILE, "", REPLACED},
        {cfg.KORVANACTIVETIMES, "", WRITTEN_IN_PLACE},
        {cfg.KORVANHISTORY, ".pag", WRITTEN_IN_PLACE},
        {cfg.KORVANHISTORY, ".idx", WRITTEN_IN_PLACE},
        {cfg.KORVANSEQF, "", REPLACED},
        {cfg.KORVANNEWSDIR, "", STORE_DIRECTORY},
        {cfg.KORVANOVERDIR, "", STORE_DIRECTORY},
        {cfg.KORVANSPOOLDIR, "", STORE_DIRECTORY},
    };
    for (const store_place &place : places)
        if (check_store(place) != 0)
            return -1;
    return 0;
}

// True when dir holds no entry (or does not exist).
static bool dir_is_empty(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d)
        return true;
    bool empty = true;
    while (struct dirent *ent = readdir(d))
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(d);
    return empty;
}

// The files a new work directory gets before its first article: the
// sequence file, and the overview format of a new site when there is no
// format file and no overview yet (an existing site's overview lines keep
// the format they were made with; KORVANOVERVIEWFMTFILE, or NONE, keeps the
// administrator's choice).
static int make_new_site_files()
{
    if (make_seqf(cfg.KORVANSEQF) != 0)
        return -1;
    if (getenv("KORVANOVERVIEWFMTFILE") || cfg.KORVANOVERVIEWFMTFILE[0] ||
        !dir_is_empty(cfg.KORVANOVERDIR))
        return 0;
    std::string path = std::string(cfg.KORVANWORKDIR) + "/overview.fmt", failed;
    if (replace_file(path.c_str(), new_site_overviewfmt(), &failed) != 0) {
        ksyslog(LOG_ERR, "%s: %s", failed.c_str(), strerror(errno));
        return -1;
    }
    if (cfg_set_text(cfg.KORVANOVERVIEWFMTFILE, path.c_str()) != 0)
        return startup_failed("Overview format path too long");
    ksyslog(LOG_INFO, "Made %s for a new site: the standard fields and Xref", path.c_str());
    return 0;
}

// --- Start-up steps ------------------------------------------------------------

static int open_listener()
{
    listen_sock = SoStreamSetServer(cfg.KORVANNEWSPORT, 119);
    if (listen_sock == -1)
        return -1;
    struct sockaddr_in sa = {};
    socklen_t len = sizeof sa;
    if (getsockname(listen_sock, (struct sockaddr *)&sa, &len) == 0) {
        char dotted[16];
        format_addr(sa.sin_addr.s_addr, dotted);
        ksyslog(LOG_INFO, "Listening on %s:%d for NNTP (TCP)", dotted, ntohs(sa.sin_port));
    }
    return 0;
}

static void close_listener() { SoStreamClose(listen_sock); }

static int open_artque()
{
    init_artque(cfg.KORVANSPOOLDIR, cfg.KORVANRNEWSCALL);
    return 0;
}

static int load_mailpaths()
{
    read_mailpaths(cfg.KORVANMAILPATHSFILE);
    return 0;
}

static int load_groupdistrib()
{
    read_groupdistrib(cfg.KORVANGROUPDISTRIBFILE);
    return 0;
}

// After an unclean stop, each group's first open also drops the entries a
// kill left without their file.
static int open_groupindex()
{
    if (init_groupindex(cfg.KORVANOVERDIR, cfg.overview_cache) != 0)
        return -1;
    if (unclean_start)
        groupindex_check_files();
    return 0;
}

static int open_overview()
{
    return init_overview(cfg.KORVANOVERVIEWFMTFILE, cfg.KORVANHEADERDUMMY,
                         cfg.overview_cache);
}

static int open_active() { return init_active(get_newsdir()); }
static int open_history()
{
    history_set_cache(cfg.history_cache.load());
    return init_history(cfg.KORVANHISTORY, 0);
}

static int load_active_file()
{
    if (load_active(cfg.KORVANACTIVEFILE, cfg.KORVANACTIVETIMES) < 1) {
        std::string text = std::string("Loading ") + cfg.KORVANACTIVEFILE + " failed";
        return startup_failed(text.c_str());
    }
    active_loaded = 1;
    // The active file may lag behind the group indexes when the last run
    // did not save it: its high and low marks follow them before anyone
    // lists them.
    if (unclean_start)
        sync_active();
    return 0;
}

static void save_active_file() { save_active(cfg.KORVANACTIVEFILE, 0); }

// The cancels a kill cut short are finished before any client comes.
static int finish_cut_cancels()
{
    finish_cancels();
    return 0;
}

// A newsfeeds line that gives no site stops the start: a peer that is
// never fed would go unnoticed. Each bad line is logged (and, as every error
// of the start-up, shown on standard error). The
// program sites take up what their queues held at the last stop.
static int load_newsfeeds()
{
    std::vector<std::string> errors;
    read_newsfeeds(cfg.KORVANNEWSFEEDSFILE, &errors);
    if (errors.empty()) {
        start_program_sites();
        return 0;
    }
    std::string text = "Not started: " + std::to_string(errors.size()) + " bad line" +
                       (errors.size() == 1 ? "" : "s") + " in the newsfeeds file";
    return startup_failed(text.c_str());
}

// The access files are read now, so that the log names every configuration
// file in use from the start (each is read again when it changes); then one
// line for each file read.
static int note_config_files()
{
    const std::string host = cfg_text(runtime_text::KORVANHOSTACCESSFILE),
                      user = cfg_text(runtime_text::KORVANUSERACCESSFILE),
                      ctrl = cfg_text(cfg.KORVANCTRLACCESSFILE);
    load_host_access(host.c_str());
    load_user_access(user.c_str());
    load_ctrl_access(ctrl.c_str());
    struct stat st;
    const std::string feeds = stat(cfg.KORVANNEWSFEEDSFILE, &st) == 0 ? cfg.KORVANNEWSFEEDSFILE
                                                                     : NEWSFEEDS_DEFAULT;
    const struct {
        const char *what;
        std::string path;
    } files[] = {
        {"newsfeeds", feeds},
        {"host access", host},
        {"user access", user},
        {"control access", ctrl},
        {"mail paths", cfg.KORVANMAILPATHSFILE},
        {"group distribution", cfg.KORVANGROUPDISTRIBFILE},
        {"overview format", cfg.KORVANOVERVIEWFMTFILE},
        {"character translation", cfg.chartran_on ? cfg_text(runtime_text::KORVANCHARTRANFILE) : ""},
    };
    for (const auto &file : files)
        if (!file.path.empty() && stat(file.path.c_str(), &st) == 0)
            ksyslog(LOG_INFO, "Read %s file %s", file.what, file.path.c_str());
    return 0;
}

// The control channel is bound with the listening socket, long before its
// thread starts: a request sent once the server is up is never lost, and a
// port that cannot be bound fails the start before any store is opened (the
// line before says why).
static int start_control_channel()
{
    start_thread(receive_cmd, nullptr, MIN_THREAD_STACK);
    return 0;
}

// What a signal saves, each with its log line: the history first, then the
// active file (which the orderly end saves before closing the history, so
// this save stands with the active store's row), then overview and
// group index.
static void flush_history()
{
    ksyslog(LOG_INFO, "Flushing history...");
    exit_history();
}

static void flush_active()
{
    if (active_loaded) {
        ksyslog(LOG_INFO, "Flushing active...");
        save_active_file();
    }
}

static void flush_overviews()
{
    ksyslog(LOG_INFO, "Flushing overview...");
    exit_overview();
}

// What the shut-down command's own end saves: the history when the mode it
// came from had it open, then the active file.
static void fallback_history(bool history_open)
{
    if (history_open)
        exit_history();
}

static void fallback_active(bool) { save_active_file(); }

static void stop_oversync() { exit_oversync(); }

// The start-up after the settings, in order: each step's init gives 0, or -1
// when it failed (its failure line, when it has one, is then logged and
// written to standard error). Every way of ending the run goes back over the
// steps done, last first, doing at each what its column says (nullptr:
// nothing): exit undoes the step (the orderly end and a failed start-up),
// save keeps what a termination signal may still save, fallback what the
// shut-down command saves when the main thread did not end the process.
struct startup_step {
    int (*init)();
    void (*exit)();
    void (*save)();
    void (*fallback)(bool history_open);
    const char *failure;      // nullptr: nothing said, or init says why itself
};

static const startup_step startup_steps[] = {
    // init                 exit                     save             fallback          failure
    {make_new_site_files,   nullptr,                 nullptr,         nullptr,          nullptr},
    {open_listener,         close_listener,          nullptr,         nullptr,          nullptr},
    {open_control_channel,  nullptr,                 nullptr,         nullptr,          nullptr},
    {open_artque,           exit_artque,             nullptr,         nullptr,          nullptr},
    {load_mailpaths,        nullptr,                 nullptr,         nullptr,          nullptr},
    {load_groupdistrib,     nullptr,                 nullptr,         nullptr,          nullptr},
    {open_groupindex,       exit_groupindex,         exit_groupindex, nullptr,          "Init dircache failed"},
    {open_overview,         exit_overview,           flush_overviews, nullptr,          "Init overview failed"},
    {open_active,           exit_active,             flush_active,    fallback_active,  "Init active failed"},
    {open_history,          [] { exit_history(); },  flush_history,   fallback_history, "Init history failed"},
    {load_active_file,      save_active_file,        nullptr,         nullptr,          nullptr},
    {finish_cut_cancels,    nullptr,                 nullptr,         nullptr,          nullptr},
    {load_newsfeeds,        stop_program_sites,      stop_program_sites, nullptr,       nullptr},
    {note_config_files,     nullptr,                 nullptr,         nullptr,          nullptr},
    // The overview synchroniser, which the control channel may have started.
    {start_control_channel, stop_oversync,           stop_oversync,   nullptr,          nullptr},
    {init_clientab,         [] { exit_clientab(); }, nullptr,         nullptr,          "Client table initialization failed"},
};
constexpr size_t STARTUP_STEPS = sizeof startup_steps / sizeof startup_steps[0];

// Steps whose init succeeded (the control thread reads it in the fallback).
static std::atomic<size_t> steps_done{0};

// The one unwinding of the steps done, last first, for how; close_stores
// (server/modes.h) runs it for whoever claims the stores first.
static void unwind_steps(run_end how, bool history_open)
{
    for (size_t i = steps_done.exchange(0); i > 0; i--) {
        const startup_step &step = startup_steps[i - 1];
        if (how == END_ORDERLY && step.exit)
            step.exit();
        else if (how == END_SIGNAL && step.save)
            step.save();
        else if (how == END_FALLBACK && step.fallback)
            step.fallback(history_open);
    }
}

// The stores closed, or, when another ending claimed them first, a wait for
// that ending, which ends the process.
static void close_or_wait(run_end how)
{
    if (!close_stores(how))
        for (;;)
            ms_sleep(1000);
}

// Undoes the steps done and ends the run with code.
[[noreturn]] static void end_orderly(int code)
{
    close_or_wait(END_ORDERLY);
    end_run(code);
}

// Runs every step; a failed one unwinds those before it and ends the run.
static void start_up(int code)
{
    set_store_unwinding(unwind_steps);
    for (size_t i = 0; i < STARTUP_STEPS; i++) {
        if (startup_steps[i].init() == 0) {
            steps_done = i + 1;
            continue;
        }
        if (startup_steps[i].failure)
            startup_failed(startup_steps[i].failure);
        end_orderly(code);
    }
}

// How long the orderly end waits for the clients that it has told to go.
constexpr long FAREWELL_MS = 1000;
constexpr long FAREWELL_STEP_MS = 5;

// The orderly end, on the main thread, once downshut is set (the server is
// throttled by then): no control request runs any more; the server is held,
// so that no connection thread is inside a command or starts or resumes one;
// the clients between two commands are answered 400 with the reason and
// leave (a thread held inside a command is not waited for); and every step
// done is undone, the stores saved and closed under nobody.
[[noreturn]] static void stop_in_order()
{
    close_control_channel();
    hold_server();
    shut_client_reads();
    for (long waited = 0; waited < FAREWELL_MS && connections_to_leave() > 0;
         waited += FAREWELL_STEP_MS)
        ms_sleep(FAREWELL_STEP_MS);
    end_orderly(0);
}

// A stop asked from outside (SIGTERM, as a service manager sends, or SIGINT
// from the console) ends as the shut-down command does, with status 0.
static void stop_signal(int sig)
{
    enter_shutdown(sig == SIGTERM ? "stopped by SIGTERM" : "stopped by SIGINT");
    request_shutdown();
}

// Any other signal taken by the main loop: save what can be saved, under
// nobody as in the orderly end, then abort, so that it is reported as the
// crash it stands for.
[[noreturn]] static void fatal_signal(int sig)
{
    const char *text;
    int level = LOG_INFO;
    switch (sig) {
    case SIGABRT: text = "Aborted"; level = LOG_ERR; break;
    case SIGQUIT: text = "Interrupted"; break;
    default: text = "Unknown signal"; break;
    }
    ksyslog(level, "%s", text);
    fprintf(stderr, "\n%s\n", text);
    close_control_channel();
    hold_server();
    close_or_wait(END_SIGNAL);
    close_pid_file(false);
    fflush(nullptr);
    signal(SIGABRT, SIG_DFL);
    sigset_t abrt;
    sigemptyset(&abrt);
    sigaddset(&abrt, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &abrt, nullptr);
    abort();
}

// A memory fault in any thread: its last words, preformatted and written
// with write(2) alone (the fault may have come inside the logging function
// or the allocator, holding their locks), then the end of the process.
static void fault_signal(int)
{
    write_last_words();
    signal(SIGABRT, SIG_DFL);
    abort();
}

// The main loop's wake-up when downshut is set on another thread.
constexpr int WAKE_SIGNAL = SIGUSR1;

static void wake_main_thread() { kill(getpid(), WAKE_SIGNAL); }

static void install_signals()
{
    sigemptyset(&term_signals);
    for (int s : {SIGABRT, SIGQUIT, SIGINT, SIGTERM, SIGHUP, WAKE_SIGNAL})
        sigaddset(&term_signals, s);
    // Blocked before any thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &term_signals, nullptr);
    set_last_words(LOG_ERR, "Internal error");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fault_signal;
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
}

int main(int argc, char **argv)
{
    tzset();
    start_time = time(nullptr);
    int code = 2;
    fprintf(stderr, "\n        Korvan NNTP Server Version %s\n", version);
    if (SoInitialize() != 0) {
        fputs("FATAL ERROR: TCP/IP initialization failed\n", stderr);
        exit(128);
    }
    install_signals();
    add_command_families();
    init_cfg();
    parse_options(argc, argv);
    log_open("vazor", log_options, LOG_NEWS);
    // Until the server is up, what makes a start fail reaches standard error.
    log_set_stderr_errors(1);
    if (refuse_root_elsewhere() != 0)
        end_run(3);
    if (check_stores() != 0)
        end_run(2);
    bool existed = false;
    if (cfg.KORVANPIDFILE[0])
        create_pid_file(&existed);
    unclean_start = existed;
    if (existed)
        ksyslog(LOG_WARNING, "Previous run didn't shut down properly");
    apply_test_settings();

    if (validate_cfg() != 0)
        end_run(3);
    set_newsdir(cfg.KORVANNEWSDIR);
    set_shutdown_wake(wake_main_thread);
    start_up(code);
    ksyslog(LOG_INFO, "Version %s-%s up and running...", version, build_date);
    log_set_stderr_errors(0);
    if (!(log_options & LOG_PERROR))
        fputs("Up and running...\n", stderr);
    // The relay's first thread; while none can be had, tried again each second.
    bool relay = start_acceptor(&listen_sock) == 0;

    struct timespec second = {1, 0};
    while (!downshut.load()) {
        if (!relay)
            relay = start_acceptor(&listen_sock) == 0;
        int sig = sigtimedwait(&term_signals, nullptr, &second);
        if (sig == SIGTERM || sig == SIGINT)
            stop_signal(sig);
        else if (sig > 0 && sig != WAKE_SIGNAL)
            fatal_signal(sig);
    }
    stop_in_order();
}
