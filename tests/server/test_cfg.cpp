// Tests of the configuration record: filling from the environment as shown by
// the dump file, completion and refusal in validate_cfg, and the locked text
// accessors. Each test runs in a fresh directory with a clean environment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/cfg.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"


// Text that fake_lookup returns as the local host name. SetUp empties it, and each host case sets
// it before init_cfg and validate_cfg run.
static std::string lookup_result;
// Counts calls to fake_lookup, so a test can tell whether validate_cfg asked for the host name. In
// the host cases it is 0 for a dotted KORVANHOSTNAME and 1 for an undotted one.
static int lookup_calls;
static int fake_lookup(char *name, int size, uint32_t *addr)
{
    lookup_calls++;
    snprintf(name, (size_t)size, "%s", lookup_result.c_str());
    *addr = 0;
    return 0;
}

// Splits on newlines with getline: the final newline adds no item, but an empty line does. A dump
// that ends "...&\n\n" therefore yields a last item "", which the tests use to check the blank
// line closing each block.
static std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Isolates each test from the caller. SetUp saves and removes every table variable and four other
// names, moves into a fresh TempDir, points KORVANWORKDIR at it and installs fake_lookup. TearDown
// undoes these steps in reverse.
class Cfg : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    std::string old_cwd;
    // Holds only the variables that were set before the test, so TearDown restores those and
    // leaves the others unset.
    std::vector<std::pair<std::string, std::string>> saved;

    void SetUp() override
    {
        // Names outside the configuration table that also have to start unset; the dump test shows
        // HOSTNAME, TMP and NNTPSERVER feeding rows.
        std::vector<std::string> names = {"HOSTNAME", "TMP", "NNTPSERVER", "USER"};
        // The table ends at the first row whose dest is null.
        for (const config_entry *row = get_config_table(); row->dest; row++)
            names.push_back(row->var);
        for (auto &n : names) {
            const char *v = getenv(n.c_str());
            if (v)
                saved.emplace_back(n, v);
            unsetenv(n.c_str());
        }
        char buf[4096];
        // If getcwd fails, TearDown returns to "/" instead.
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        // A fatal failure here stops gtest from running the test body.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        // Default paths are built under this directory and korvan.log is read from it, so both
        // stay inside the TempDir.
        setenv("KORVANWORKDIR", dir.path.c_str(), 1);
        lookup_result.clear();
        lookup_calls = 0;
        set_local_host_lookup(fake_lookup);
    }
    void TearDown() override
    {
        set_local_host_lookup(nullptr);
        // A failed return to the old directory is ignored.
        if (chdir(old_cwd.c_str()) != 0) {
        }
        // Table variables are all unset before the saved values are put back, so a value a test
        // set never outlives it unless it was saved.
        for (const config_entry *row = get_config_table(); row->dest; row++)
            unsetenv(row->var);
        for (auto &s : saved)
            setenv(s.first.c_str(), s.second.c_str(), 1);
    }
};

// Every row in table order with its kind: 0 empty, 1 under the work
// directory, 2 text, 3 only when the file exists, 4 the named variable, plus
// "NONE" (beats an existing file) and a lower-case "none" stored as text.
TEST_F(Cfg, DumpShowsEveryRowForAGivenEnvironment)
{
    // Every row built "under the work directory" is expected as W followed by its file name.
    const std::string W = dir.path;
    setenv("HOSTNAME", "host.example.org", 1);
    setenv("TMP", "/var/tmp/k", 1);
    setenv("NNTPSERVER", "up.example", 1);
    setenv("KORVANORGANIZATION", "Org Inc", 1);
    // Upper-case NONE empties the row although ctrl_access exists below.
    setenv("KORVANCTRLACCESSFILE", "NONE", 1);
    setenv("KORVANNEWSPORT", "none", 1);
    // Both files exist, so the user access row takes its path; the ctrl access row stays empty
    // only because of NONE.
    write_file(dir / "user_access", "x\n");
    write_file(dir / "ctrl_access", "x\n");
    init_cfg();
    EXPECT_EQ(cfg.read_timeout, 3600);
    EXPECT_EQ(cfg.link_emulation + cfg.reply_group + cfg.queue_while_flushed + cfg.auto_queue, 4);
    EXPECT_EQ(cfg.chartran_on + cfg.quote_limit + cfg.force_followup + cfg.debug_flags, 0);
    ASSERT_EQ(dump_cfg(), 0);

    // Must follow table order. The size check below ties it to CONFIG_ROWS (52 rows), and any row
    // added to the table makes that check fail.
    const std::vector<std::string> expected_sets = {
        "KORVANWORKDIR=" + W,
        "KORVANSIGNFILE=",
        "KORVANCHARTRANFILE=",
        "KORVANPIDFILE=" + W + "/korvan.pid",
        "KORVANNEWSDIR=" + W + "/news",
        "KORVANOVERDIR=" + W + "/news",
        "KORVANACTIVEFILE=" + W + "/active",
        "KORVANACTIVETIMES=" + W + "/active.times",
        "KORVANDISTRIBUTIONSFILE=" + W + "/distributions",
        "KORVANNEWSGROUPSFILE=" + W + "/newsgroups",
        "KORVANSUBSCRIPTIONSFILE=" + W + "/subscriptions",
        "KORVANNEWSFEEDSFILE=" + W + "/newsfeeds",
        "KORVANHISTORY=" + W + "/history",
        "KORVANSEQF=" + W + "/SEQF",
        "KORVANSPOOLDIR=" + W + "/spool",
        "KORVANTEMPDIR=/var/tmp/k",
        "KORVANSMAILCALL=sendmail -t -oi",
        "KORVANGREPCALL=grep -sli",
        "KORVANRNEWSCALL=rnews",
        "KORVANCOMPRESSCALL=gzip -c",
        "KORVANJUNKGROUP=junk",
        "KORVANDUPEGROUP=duplicates",
        "KORVANCONTROLGROUP=control",
        "KORVANHOSTACCESSFILE=",
        "KORVANUSERACCESSFILE=" + W + "/user_access",
        "KORVANCTRLACCESSFILE=",
        "KORVANGROUPDISTRIBFILE=",
        "KORVANMAILPATHSFILE=",
        "KORVANOVERVIEWFMTFILE=",
        "KORVANNODENAME=host.example.org",
        "KORVANHOSTNAME=host.example.org",
        "KORVANPATHHOST=host.example.org",
        "KORVANNEWSMASTER=",
        "KORVANPATHMASTER=not-for-mail",
        "NNTPNEIGHBOR=up.example",
        "KORVANORGANIZATION=Org Inc",
        "KORVANMIMEVERSION=",
        "KORVANMIMETYPE=",
        "KORVANMIMEENCODING=",
        "KORVANDISTRIBUTION=",
        "KORVANLOGNAME=",
        "KORVANNEWSPORT=none",
        "KORVANCONTROLPORT=119",
        "KORVANCONTROLADDR=127.0.0.1",
        "KORVANHEADERDUMMY=",
        "KORVANWELCOME=Korvan NNTP server ready",
        "KORVANMAXARTSIZE=67108864",
        "KORVANHISTORYCACHE=8388608",
        "KORVANOVERVIEWCACHE=4194304",
        "KORVANBATCHMEMORY=134217728",
        "KORVANHOSTCONNECTIONS=",
        "KORVANFIRSTTIMEOUT=60",
    };
    ASSERT_EQ(expected_sets.size(), CONFIG_ROWS);
    auto lines = split_lines(read_file(dir / "korvan.log"));
    // Three REM header lines, one SET line per row and one closing blank line: 3 + 52 + 1 = 56
    // lines.
    ASSERT_EQ(lines.size(), 3 + CONFIG_ROWS + 1u);
    // The date line: weekday, month, day padded with a blank, time and year.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(
        "REM (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
        << lines[0];
    EXPECT_EQ(lines[1], "REM Korvan NNTP Server Version 1.01");
    EXPECT_EQ(lines[2], std::string("REM Compiled ") + build_date);
    for (size_t i = 0; i < expected_sets.size(); i++)
        EXPECT_EQ(lines[3 + i], "SET " + expected_sets[i] + "&") << "row " << i;
    EXPECT_EQ(lines.back(), "");
}

TEST_F(Cfg, KindThreeFileThatAppearsIsTakenAtTheNextStart)
{
    // Kind-3 rows are decided in init_cfg. A file created after the first call shows up only once
    // init_cfg runs again.
    init_cfg();
    EXPECT_STREQ(cfg.KORVANMAILPATHSFILE, "");
    write_file(dir / "mailpaths", "comp.x a@b\n");
    init_cfg();
    EXPECT_EQ(std::string(cfg.KORVANMAILPATHSFILE), dir / "mailpaths");
}

TEST_F(Cfg, EmptyWorkDirIsTheCurrentDirectory)
{
    setenv("KORVANWORKDIR", "", 1);
    // A dotted host name, so validate_cfg can succeed.
    setenv("KORVANHOSTNAME", "a.b", 1);
    init_cfg();
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_STREQ(cfg.KORVANWORKDIR, cwd);
    EXPECT_STREQ(cfg.KORVANNEWSDIR, "news");   // relative: under the current directory
    ASSERT_EQ(validate_cfg(), 0);
    // TMP was removed in SetUp, and validate_cfg fills the temporary directory with the current
    // directory, which is also the work directory here.
    EXPECT_EQ(cfg_text(runtime_text::KORVANTEMPDIR), cwd);
}

TEST_F(Cfg, TwoDumpsGiveTwoBlocks)
{
    init_cfg();
    // dump_cfg appends to korvan.log, so the second call adds a second block after the first.
    ASSERT_EQ(dump_cfg(), 0);
    ASSERT_EQ(cfg_set_text(runtime_text::KORVANORGANIZATION, "Second"), 0);
    ASSERT_EQ(dump_cfg(), 0);
    auto lines = split_lines(read_file(dir / "korvan.log"));
    // 56 lines a block, as in the dump test.
    const size_t block = 3 + CONFIG_ROWS + 1;
    ASSERT_EQ(lines.size(), 2 * block);
    EXPECT_EQ(lines[block - 1], "");
    EXPECT_EQ(lines[block].substr(0, 4), "REM ");
    // Second block: 56 lines of the first block plus 3 header lines, then row 35 in table order,
    // which is KORVANORGANIZATION.
    EXPECT_EQ(lines[block + 3 + 35], "SET KORVANORGANIZATION=Second&");
    EXPECT_EQ(lines.back(), "");
}

// Each run-time setting is the row of its own variable: what is set through
// runtime_text shows in the dump under that variable's name, and in no other
// row.
TEST_F(Cfg, EachRunTimeSettingIsTheRowOfItsName)
{
// Expands each text setting to its quoted name, so names[i] belongs to runtime_text value i. The
// size check and the casts below depend on this order.
#define SETTING_NAME(name, ...) #name,
    const char *const names[] = {KORVAN_TEXT_SETTINGS(KORVAN_SETTING_NONE, SETTING_NAME)};
#undef SETTING_NAME
    ASSERT_EQ(sizeof names / sizeof names[0], RUNTIME_TEXTS);
    init_cfg();
    for (size_t i = 0; i < RUNTIME_TEXTS; i++)
        ASSERT_EQ(cfg_set_text((runtime_text)i, ("value " + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(dump_cfg(), 0);
    const std::string dump = read_file(dir / "korvan.log");
    for (size_t i = 0; i < RUNTIME_TEXTS; i++) {
        // The "=" and "&\n" around the value make the match exact: "=value 1&\n" is not found
        // inside "=value 10&\n".
        const std::string value = "=value " + std::to_string(i) + "&\n";
        EXPECT_NE(dump.find("\nSET " + std::string(names[i]) + value), std::string::npos)
            << names[i];
        // A second search from just after the first hit proves that no other row carries the same
        // value.
        size_t first = dump.find(value);
        EXPECT_EQ(dump.find(value, first + 1), std::string::npos) << names[i];
        EXPECT_EQ(cfg_text((runtime_text)i), "value " + std::to_string(i));
    }
}

TEST_F(Cfg, DumpThatCannotBeOpenedLogsAndFails)
{
    init_cfg();
    // A directory in place of korvan.log makes the open for writing fail.
    ASSERT_EQ(mkdir((dir / "korvan.log").c_str(), 0755), 0);
    EXPECT_EQ(dump_cfg(), -1);
    EXPECT_GT(logged.count("Config dump: "), 0);
}

// One row of the host table: four inputs where null means the variable stays unset, the lookup
// answer, then the expected result, fields and lookup count.
struct HostCase {
    const char *name;
    const char *korvanhost, *hostenv, *nodename, *pathhost, *lookup;
    int result;
    const char *host, *node, *path, *master;
    int lookups;
};

// Where the host name comes from and what is completed from it.
TEST_F(Cfg, ValidateCompletesNamesFromTheHostName)
{
    // The first label is longer than the node field, which takes 31 characters, so the node name
    // becomes 31 'n's.
    const std::string label40(40, 'n');
    const std::string long_host = std::string(249, 'h') + ".x";  // 251: "usenet@" does not fit
    const std::string long_label_host = label40 + ".example.org";
    const std::string long_label_master = "usenet@" + long_label_host;
    const std::string node31(31, 'n'), hnode31(31, 'h');
    // A dotted name needs no lookup. An undotted one is replaced by the lookup answer, and the
    // node name is its first label ("box" from "box.example.net"). When the answer has no dot
    // either, validate_cfg fails: the host takes the answer, the node keeps the cut HOSTNAME, and
    // no master is made.
    const HostCase cases[] = {
        {"dotted setting", "news.example.org", nullptr, nullptr, nullptr, "unused.lookup", 0,
         "news.example.org", "news", "news.example.org", "usenet@news.example.org", 0},
        {"undotted setting looked up", "news", nullptr, nullptr, nullptr, "box.example.net", 0,
         "box.example.net", "box", "box.example.net", "usenet@box.example.net", 1},
        {"HOSTNAME fallback, node set with dots", nullptr, "h.example.com", "alpha.beta", "path.example",
         nullptr, 0, "h.example.com", "alpha", "path.example", "usenet@h.example.com", 0},
        {"undotted HOSTNAME keeps its node name cut", nullptr, "short", nullptr, nullptr, "lonely", -1,
         "lonely", "short", "short", "", 1},
        {"nothing at all", nullptr, nullptr, nullptr, nullptr, "", -1, "", "", "", "", 1},
        {"long first label", long_label_host.c_str(), nullptr, nullptr, nullptr, nullptr, 0,
         long_label_host.c_str(), node31.c_str(), long_label_host.c_str(), long_label_master.c_str(), 0},
        {"master does not fit", long_host.c_str(), nullptr, nullptr, nullptr, nullptr, 0, long_host.c_str(),
         hnode31.c_str(), long_host.c_str(), "", 0},
    };
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for every case, so one case's settings cannot leak into the next.
        for (const char *v : {"KORVANHOSTNAME", "HOSTNAME", "KORVANNODENAME", "KORVANPATHHOST"})
            unsetenv(v);
        if (c.korvanhost) setenv("KORVANHOSTNAME", c.korvanhost, 1);
        if (c.hostenv) setenv("HOSTNAME", c.hostenv, 1);
        if (c.nodename) setenv("KORVANNODENAME", c.nodename, 1);
        if (c.pathhost) setenv("KORVANPATHHOST", c.pathhost, 1);
        // A null lookup becomes an empty answer; those cases expect no call at all.
        lookup_result = c.lookup ? c.lookup : "";
        lookup_calls = 0;
        logged.clear();
        init_cfg();
        // On failure validate_cfg prints a hint to stderr, which is captured here and compared
        // below.
        testing::internal::CaptureStderr();
        int result = validate_cfg();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(lookup_calls, c.lookups);
        EXPECT_STREQ(cfg.KORVANHOSTNAME, c.host);
        EXPECT_STREQ(cfg.KORVANNODENAME, c.node);
        EXPECT_STREQ(cfg.KORVANPATHHOST, c.path);
        EXPECT_STREQ(cfg.KORVANNEWSMASTER, c.master);
        // The fatal log line and the stderr hint both appear exactly when validate_cfg fails.
        EXPECT_EQ(logged.count("Fatal error, bad [KORVAN]HOSTNAME") > 0, c.result != 0);
        EXPECT_EQ(err == "Set [KORVAN]HOSTNAME to FQDN\n", c.result != 0) << err;
    }
}

// A failed host check still completes the temporary directory, loads the
// translation file and writes the dump under C; P traces the access files.
TEST_F(Cfg, FailedHostCheckRunsTheRemainingSteps)
{
    setenv("KORVANHOSTNAME", "nodot", 1);
    setenv("KORVANHOSTACCESSFILE", "NONE", 1);
    setenv("KORVANUSERACCESSFILE", "/etc/u_acc", 1);
    write_file(dir / "xlat", "130 132\n");
    setenv("KORVANCHARTRANFILE", (dir / "xlat").c_str(), 1);
    // The lookup answer has no dot either, so the check fails after the lookup.
    lookup_result = "stillnodot";
    init_cfg();
    // Set after init_cfg, which leaves debug_flags at 0 as the dump test shows.
    cfg.debug_flags = DEBUG_CONFIG | DEBUG_PERM;
    testing::internal::CaptureStderr();
    EXPECT_EQ(validate_cfg(), -1);
    // The hint is discarded; capturing only keeps it out of the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg_text(runtime_text::KORVANTEMPDIR), dir.path);
    EXPECT_EQ(cfg.chartran_on, 1);
    // The dump records the looked-up name even though the check failed.
    EXPECT_NE(read_file(dir / "korvan.log").find("SET KORVANHOSTNAME=stillnodot&"), std::string::npos);
    bool saw_no_h = false, saw_u = false;
    for (auto &l : logged.records()) {
        // The text must match exactly, including the trailing blank after "file".
        if (l.first == LOG_DEBUG && l.second == "No hostaccess permission file ")
            saw_no_h = true;
        if (l.first == LOG_DEBUG && l.second == "Useraccess permission file /etc/u_acc")
            saw_u = true;
    }
    EXPECT_TRUE(saw_no_h);
    EXPECT_TRUE(saw_u);
}

TEST_F(Cfg, TranslationFileThatFailsLeavesTranslationOff)
{
    setenv("KORVANHOSTNAME", "a.example", 1);
    setenv("KORVANCHARTRANFILE", (dir / "missing").c_str(), 1);
    init_cfg();
    EXPECT_EQ(validate_cfg(), 0);
    EXPECT_EQ(cfg.chartran_on, 0);
    EXPECT_FALSE(file_exists(dir / "korvan.log"));   // no dump without C
}

// The article limit: a positive byte count; anything else keeps the default
// with a warning, so a typing error never lifts the limit.
TEST_F(Cfg, ArticleLimitTakenFromItsSetting)
{
    // Only plain decimal digits that give a positive value within int32 are taken. A leading
    // blank, a suffix, zero, a minus sign, 2147483648 and NONE each keep the default and log a
    // warning.
    struct { const char *text; int32_t limit; bool warned; } cases[] = {
        {nullptr, ARTICLE_LIMIT_DEFAULT, false},
        {"1000", 1000, false},
        {"2147483647", INT32_MAX, false},
        {"0", ARTICLE_LIMIT_DEFAULT, true},
        {"-5", ARTICLE_LIMIT_DEFAULT, true},
        {"12k", ARTICLE_LIMIT_DEFAULT, true},
        {" 12", ARTICLE_LIMIT_DEFAULT, true},
        {"2147483648", ARTICLE_LIMIT_DEFAULT, true},
        {"NONE", ARTICLE_LIMIT_DEFAULT, true},
    };
    setenv("KORVANHOSTNAME", "a.example", 1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        if (c.text)
            setenv("KORVANMAXARTSIZE", c.text, 1);
        else
            unsetenv("KORVANMAXARTSIZE");
        logged.clear();
        init_cfg();
        // A bad value is only warned about; validate_cfg still succeeds.
        EXPECT_EQ(validate_cfg(), 0);
        EXPECT_EQ(cfg.article_limit.load(), c.limit);
        EXPECT_EQ(logged.count("Bad KORVANMAXARTSIZE") > 0, c.warned);
    }
}

// The cache sizes and the batch memory: byte counts as the article limit
// takes them.
TEST_F(Cfg, ByteSettingsTakenFromTheirVariables)
{
    const int64_t H = HISTORY_CACHE_DEFAULT, O = OVERVIEW_CACHE_DEFAULT, B = BATCH_MEMORY_DEFAULT;
    // These are 64-bit counts, so 5000000000 is taken here while the article limit would refuse
    // it. Each case sets at most one variable and the other two keep their defaults.
    struct { const char *var; const char *text; int64_t hist, over, batch; bool warned; } cases[] = {
        {nullptr, nullptr, H, O, B, false},
        {"KORVANHISTORYCACHE", "1048576", 1048576, O, B, false},
        {"KORVANOVERVIEWCACHE", "5000000000", H, 5000000000LL, B, false},
        {"KORVANHISTORYCACHE", "8M", H, O, B, true},
        {"KORVANOVERVIEWCACHE", "0", H, O, B, true},
        {"KORVANBATCHMEMORY", "300000", H, O, 300000, false},
        {"KORVANBATCHMEMORY", "-1", H, O, B, true},
    };
    const char *const vars[] = {"KORVANHISTORYCACHE", "KORVANOVERVIEWCACHE", "KORVANBATCHMEMORY"};
    setenv("KORVANHOSTNAME", "a.example", 1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "unset");
        // All three are cleared per case, so a value set by an earlier case cannot carry over.
        for (const char *v : vars)
            unsetenv(v);
        if (c.var)
            setenv(c.var, c.text, 1);
        logged.clear();
        init_cfg();
        EXPECT_EQ(validate_cfg(), 0);
        EXPECT_EQ(cfg.history_cache.load(), c.hist);
        EXPECT_EQ(cfg.overview_cache.load(), c.over);
        EXPECT_EQ(cfg.batch_memory.load(), c.batch);
        // The common prefix catches a warning about any of the three variables.
        EXPECT_EQ(logged.count("Bad KORVAN") > 0, c.warned);
    }
    for (const char *v : vars)
        unsetenv(v);
}

// The default limits leave the server's own room: what is left of the tasks
// and descriptors, two descriptors a connection; nothing bounds what nothing
// bounds.
TEST(DefaultLimits, FollowWhatTheProcessMayHave)
{
    // The rows work out as follows. 300 tasks less 64 gives 236 threads, and 1024 descriptors less
    // 128, halved, gives 448 connections; with 40 and 100 a quarter is kept instead (30, and 75/2
    // = 37). The host limit is half the smaller nonzero limit (118, 15), a -1 count gives 0, and
    // huge counts stop at INT32_MAX.
    struct { long tasks, files; int32_t threads, connections, host; } cases[] = {
        {-1, -1, 0, 0, 0},
        {300, 1024, 236, 448, 118},        // a service under a task limit
        {-1, 20000, 0, 9936, 4968},
        {100000, -1, 99936, 0, 49968},
        {40, 100, 30, 37, 15},             // little room: a quarter kept
        {0, 1, 1, 1, 1},
        {1L << 40, 1L << 40, INT32_MAX, INT32_MAX, INT32_MAX / 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tasks) + " tasks, " + std::to_string(c.files) + " files");
        // The -5 start values prove that both outputs are written, even when the result is 0.
        int32_t threads = -5, connections = -5;
        limits_for_room(process_room{c.tasks, c.files}, &threads, &connections);
        EXPECT_EQ(threads, c.threads);
        EXPECT_EQ(connections, c.connections);
        EXPECT_EQ(host_limit_for(threads, connections), c.host);
    }
}

// One host's connections and the first command's time: set, switched off,
// or mistyped (logged, the default kept); the host limit follows the limits
// that the options left and shows in its field.
TEST_F(Cfg, ConnectionSettingsTakenFromTheirVariables)
{
    // Unset or bad, the host limit is 10, half the smaller of 20 threads and 50 connections. "0"
    // is taken as off, and the Limits line then says "none".
    struct { const char *host_text, *first_text; int32_t host, first; bool warned; } cases[] = {
        {nullptr, nullptr, 10, FIRST_TIMEOUT_DEFAULT, false},   // half of the 20 threads
        {"5", "10", 5, 10, false},
        {"0", "0", 0, 0, false},
        {"lots", "soon", 10, FIRST_TIMEOUT_DEFAULT, true},
        {"-3", "99999999999", 10, FIRST_TIMEOUT_DEFAULT, true},
    };
    setenv("KORVANHOSTNAME", "a.example", 1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.host_text ? c.host_text : "unset");
        unsetenv("KORVANHOSTCONNECTIONS");
        unsetenv("KORVANFIRSTTIMEOUT");
        if (c.host_text)
            setenv("KORVANHOSTCONNECTIONS", c.host_text, 1);
        if (c.first_text)
            setenv("KORVANFIRSTTIMEOUT", c.first_text, 1);
        logged.clear();
        init_cfg();
        // Set after init_cfg and before validate_cfg, which computes the host limit from them.
        cfg.max_threads = 20;              // as options -lt20 -lc50 set them
        cfg.max_connections = 50;
        EXPECT_EQ(validate_cfg(), 0);
        EXPECT_EQ(cfg.host_connections.load(), c.host);
        EXPECT_EQ(cfg.first_timeout.load(), c.first);
        // The field always shows the number, "0" included, while the log line shows "none".
        EXPECT_EQ(cfg_text(cfg.KORVANHOSTCONNECTIONS), std::to_string(c.host));
        EXPECT_EQ(logged.count("Bad KORVAN") > 0, c.warned);
        // Exactly one Limits line each time; logged is cleared before every case.
        EXPECT_EQ(logged.count("Limits: connection threads 20, connections 50, of one host " +
                               (c.host ? std::to_string(c.host) : std::string("none"))),
                  1);
    }
    unsetenv("KORVANHOSTCONNECTIONS");
    unsetenv("KORVANFIRSTTIMEOUT");
}

TEST_F(Cfg, SetTextIsBoundedToTheField)
{
    init_cfg();
    // Width 32 leaves room for 31 characters and the terminator.
    ASSERT_EQ(cfg_field_width(cfg.KORVANNODENAME), 32u);
    EXPECT_EQ(cfg_set_text(cfg.KORVANNODENAME, std::string(31, 'a').c_str()), 0);
    // A 32-character value is refused and the old value stays, as the next check shows.
    EXPECT_EQ(cfg_set_text(cfg.KORVANNODENAME, std::string(32, 'b').c_str()), -1);
    EXPECT_EQ(cfg_text(cfg.KORVANNODENAME), std::string(31, 'a'));
    char other[8] = "";
    // Only pointers to fields of cfg are accepted.
    EXPECT_EQ(cfg_set_text(other, "x"), -1);     // not a field of cfg
    char small[4];
    // Copies at most size-1 characters ("aaa") but returns the full length 31, so a caller can see
    // that the copy was cut.
    EXPECT_EQ(cfg_get_text(cfg.KORVANNODENAME, small, sizeof small), 31u);
    EXPECT_STREQ(small, "aaa");
}

// Readers copying under the lock never see a value half replaced.
TEST_F(Cfg, ReadersNeverSeeATornValue)
{
    init_cfg();
    // The two lengths differ, so a read taken during a change would be a mix of the two or have
    // the wrong length.
    const std::string a(100, 'a'), b(60, 'b');
    cfg_set_text(runtime_text::KORVANORGANIZATION, a.c_str());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++)
        readers.emplace_back([&] {
            while (!stop) {
                std::string v = cfg_text(runtime_text::KORVANORGANIZATION);
                if (v != a && v != b)
                    bad++;
            }
        });
    // 20000 alternating writes while three readers copy the value in a loop.
    for (int i = 0; i < 20000; i++)
        cfg_set_text(runtime_text::KORVANORGANIZATION, (i & 1 ? a : b).c_str());
    // The readers are stopped and joined before bad is read, so its count is final.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
}
