// One size step of the scale bench (bench/scale.sh runs the steps). Starts
// korvan on the given spool and, while one reader stays connected, feeds the
// step's articles through IHAVE (the 100 groups, the big group, then one
// article a group from the next second on) and times the reader's GROUP,
// XOVER of the newest 100, the whole group's LISTGROUP, XOVER and XPAT,
// NEXT/LAST and NEWNEWS; then, in rounds, kill -9 and
// start, orderly restart, checkpoint, each followed by first reads on a new
// connection. Prints one JSON line. One thread but for the feed's connections,
// which share only atomic counters. Talks NNTP and the control channel.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchclient.h"

extern char **environ;

namespace {

struct options {
    std::string host = "127.0.0.1";
    std::string korvan;          // the program
    std::string spool;           // its work directory, with the active file
    int port = 0;                // NNTP
    int ctrl = 0;                // control channel
    int groups = 100;            // bench.g0 ... bench.g<groups-1>
    long feed_from = 0, feed_to = 0;   // feed articles of this step: numbers [from, to)
    long big_from = 0, big_to = 0;     // articles of the big group in this step
    int conns = 8;               // IHAVE connections of each feed
    int repeats = 21;            // timed requests of each warm figure (the median counts)
    int rounds = 3;              // kills, restarts and checkpoints (the median counts; the
                                 // first kill's start and the slowest stop are given too)
    // The message-ids' prefix: one length for every run, since the key
    // lengths shape the history index (where a full one begins to refuse).
    std::string tag = "scale";
    long start_time = 0;         // the bench's start: NEWNEWS "since the start"
};

const char BIG_GROUP[] = "bench.big";
const char PROBE_GROUP[] = "bench.g0";   // the feed group the readers look at
constexpr int NEWNEWS_REPEATS = 3;
constexpr int WHOLE_REPEATS = 7;         // timed reads of each whole group figure
constexpr int COLD_FEED_GROUPS = 9;      // feed groups read first after each cold event
constexpr int WAIT_WELCOME_S = 1800;     // start-up may rebuild an index
constexpr int WAIT_STOP_S = 120;

pid_t server_pid = -1;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "scale: %s\n", what);
    if (server_pid > 0) {
        kill(server_pid, SIGKILL);
        waitpid(server_pid, nullptr, 0);
    }
    exit(1);
}

// --- The figures of the step, printed as one JSON line ------------------------

std::vector<std::string> fields;

void put(const char *key, double v, int decimals = 3)
{
    char b[128];
    snprintf(b, sizeof b, "\"%s\":%.*f", key, decimals, v);
    fields.push_back(b);
}

void put(const std::string &key, double v, int decimals = 3) { put(key.c_str(), v, decimals); }

// A text value, its quotes and backslashes made blanks.
void put_text(const char *key, std::string v)
{
    for (char &ch : v)
        if (ch == '"' || ch == '\\' || (unsigned char)ch < ' ')
            ch = ' ';
    fields.push_back(std::string("\"") + key + "\":\"" + v + "\"");
}

double median(std::vector<double> v) { return percentile(v, 0.5); }

// --- The server process ------------------------------------------------------

// VmRSS and VmHWM of the server in kB, put as key_rss_kb and key_hwm_kb.
void put_memory(const char *key)
{
    std::string path = "/proc/" + std::to_string(server_pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    long rss = -1, hwm = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
        sscanf(line, "VmRSS: %ld", &rss);
        sscanf(line, "VmHWM: %ld", &hwm);
    }
    if (f)
        fclose(f);
    put(std::string(key) + "_rss_kb", (double)rss, 0);
    put(std::string(key) + "_hwm_kb", (double)hwm, 0);
}

// Starts korvan as bench/servers.sh does (work directory, host name and ports
// from the settings, output appended to server.log there) and waits for the
// first 200 welcome: the milliseconds from the fork that execs it.
double start_server(const options &o)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "KORVAN", 6) != 0)
            env.push_back(*e);
    env.push_back("KORVANWORKDIR=" + o.spool);
    env.push_back("KORVANHOSTNAME=bench.korvan.example");
    env.push_back("KORVANNEWSPORT=" + std::to_string(o.port));
    env.push_back("KORVANCONTROLPORT=" + std::to_string(o.ctrl));
    std::vector<char *> envp;
    for (auto &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string log = o.spool + "/server.log";
    char *argv[] = {(char *)"korvan", nullptr};

    auto t0 = clock_type::now();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || chdir(o.spool.c_str()) != 0)
            _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(o.korvan.c_str(), argv, envp.data());
        _exit(127);
    }
    server_pid = pid;
    for (;;) {
        conn c;
        if (c.connect_to(o.host, o.port)) {
            timeval tv{WAIT_WELCOME_S, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string w;
            if (c.line(w) && (w.compare(0, 3, "200") == 0 || w.compare(0, 3, "201") == 0)) {
                double ms = ms_since(t0);
                c.cmd("QUIT");
                return ms;
            }
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            server_pid = -1;
            fail("korvan ended before its welcome (see server.log in the spool)");
        }
        if (ms_since(t0) > WAIT_WELCOME_S * 1000.0)
            fail("no welcome from korvan");
        usleep(1000);
    }
}

// Shuts the server down in order through the control channel and waits for
// its end: the seconds that took. The request is answered by no reply, so its
// wait ends by the time-out.
double stop_server(const options &o)
{
    auto t0 = clock_type::now();
    control_request(o.host, o.ctrl, "news\001q\001scale bench", 1);
    for (;;) {
        if (waitpid(server_pid, nullptr, WNOHANG) == server_pid)
            break;
        if (ms_since(t0) > WAIT_STOP_S * 1000.0)
            fail("korvan did not shut down");
        usleep(10000);
    }
    server_pid = -1;
    return ms_since(t0) / 1000.0;
}

void kill_server()
{
    kill(server_pid, SIGKILL);
    waitpid(server_pid, nullptr, 0);
    server_pid = -1;
}

// --- The feed ----------------------------------------------------------------

std::string feed_group(const options &o, long i)
{
    return "bench.g" + std::to_string(i % o.groups);
}

std::string article(const std::string &group, const std::string &msgid, long i,
                    const std::string &date, const std::string &body)
{
    return "Path: peer.example!bench\r\nFrom: bench@peer.example\r\nNewsgroups: " + group +
           "\r\nSubject: scale article " + std::to_string(i) + "\r\nMessage-ID: " + msgid +
           "\r\nDate: " + date + "\r\n\r\n" + body + ".\r\n";
}

struct feed_result {
    long ok = 0, failed = 0;
    double seconds = 0;
    double tail_per_s = 0;   // over the last tenth of the accepted articles
    std::string refusal;     // the first reply that was not 235
};

// Offers articles [from, to) through conns IHAVE connections, each taking the
// next number free; group(i) names the group of article i, kind keeps the
// message-ids of the feeds apart. The clock starts once all are connected.
template <class G>
feed_result feed(const options &o, int conns, long from, long to, const char *kind, G group)
{
    feed_result r;
    const long total = to - from;
    if (total <= 0)
        return r;
    const long mark = total - std::max(1L, total / 10);
    const std::string body = body_text();
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", gmtime(&now));
    std::atomic<long> next{from}, accepted{0}, failed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, refused{false};
    clock_type::time_point t_mark{};
    std::vector<std::thread> threads;
    for (int t = 0; t < conns; t++)
        threads.emplace_back([&] {
            conn c;
            bool ok = c.open(o.host, o.port);
            ready++;
            while (!go.load())
                std::this_thread::yield();
            for (long i = next++; ok && i < to; i = next++) {
                std::string id = "<" + o.tag + "." + kind + "." + std::to_string(i) +
                                 "@bench.example>";
                std::string rep = c.cmd("IHAVE " + id);
                if (rep.compare(0, 3, "335") == 0 &&
                    (!c.send_all(article(group(i), id, i, date, body)) || !c.line(rep)))
                    rep = "";
                if (rep.compare(0, 3, "235") != 0) {
                    failed++;
                    ok = !rep.empty();
                    if (!refused.exchange(true))
                        r.refusal = rep.empty() ? "connection lost" : rep;
                } else if (++accepted == mark) {
                    t_mark = clock_type::now();
                }
            }
            c.cmd("QUIT");
        });
    while (ready.load() < conns)
        std::this_thread::yield();
    auto t0 = clock_type::now();
    go = true;
    for (auto &th : threads)
        th.join();
    r.seconds = ms_since(t0) / 1000.0;
    r.ok = accepted.load();
    r.failed = failed.load() + std::max(0L, to - next.load());
    if (r.ok > mark)
        r.tail_per_s = (double)(r.ok - mark) / (ms_since(t_mark) / 1000.0);
    return r;
}

void put_feed(const char *key, const feed_result &r)
{
    std::string k = key;
    put(k + "_articles", (double)r.ok, 0);
    put(k + "_failed", (double)r.failed, 0);
    put(k + "_seconds", r.seconds);
    put(k + "_per_s", r.seconds > 0 ? (double)r.ok / r.seconds : 0, 0);
    if (!r.refusal.empty())
        put_text((k + "_refusal").c_str(), r.refusal);
}

// --- Readers -----------------------------------------------------------------

struct group_state {
    long count = 0, low = 0, high = 0;
};

bool reader_open(const options &o, conn &c)
{
    return c.open(o.host, o.port) && c.cmd("MODE READER").compare(0, 1, "2") == 0;
}

// GROUP name: its milliseconds, -1 when the reply was not 211.
double timed_group(conn &c, const char *name, group_state *st)
{
    auto t0 = clock_type::now();
    std::string rep = c.cmd(std::string("GROUP ") + name);
    double ms = ms_since(t0);
    char n[256];
    if (sscanf(rep.c_str(), "211 %ld %ld %ld %255s", &st->count, &st->low, &st->high, n) != 4)
        return -1;
    return ms;
}

// A command answered by code and a block: its milliseconds (-1 on another
// reply), the block's lines in *lines.
double timed_block(conn &c, const std::string &command, const char *code, long *lines)
{
    auto t0 = clock_type::now();
    std::string rep = c.cmd(command);
    *lines = rep.compare(0, 3, code) == 0 ? c.block() : -1;
    double ms = ms_since(t0);
    return *lines < 0 ? -1 : ms;
}

std::string xover_newest(const group_state &st)
{
    return "XOVER " + std::to_string(std::max(st.low, st.high - 99)) + "-" +
           std::to_string(st.high);
}

// The probe groups, each with the prefix of its keys.
struct probe {
    const char *group;
    const char *key;
};
const probe probes[] = {{PROBE_GROUP, "g"}, {BIG_GROUP, "big"}};

// First requests after an event that leaves the caches cold (a start, a
// checkpoint), gathered over its rounds: per probe the milliseconds of each
// first GROUP and first XOVER of the newest 100, and what the last showed.
struct cold_reads {
    std::vector<double> group[2], xover[2];
    long count[2] = {0, 0}, lines[2] = {0, 0};
};

// The first GROUP and XOVER of the newest 100 in each of the first
// COLD_FEED_GROUPS feed groups (bench.g0 first) and in the big group, on a
// new connection.
void first_reads(const options &o, cold_reads &r)
{
    conn c;
    if (!reader_open(o, c))
        fail("no reader connection");
    for (int p = 0; p < 2; p++) {
        int n = p == 0 ? std::min(COLD_FEED_GROUPS, o.groups) : 1;
        for (int i = 0; i < n; i++) {
            std::string name = p == 0 ? "bench.g" + std::to_string(i) : BIG_GROUP;
            group_state st;
            r.group[p].push_back(timed_group(c, name.c_str(), &st));
            long lines = 0;
            r.xover[p].push_back(timed_block(c, xover_newest(st), "224", &lines));
            if (i == 0) {
                r.count[p] = st.count;
                r.lines[p] = lines;
            }
        }
    }
    c.cmd("QUIT");
}

// The medians as <probe>_group_<when>_ms and _xover_, the last counts as
// <probe>_count_<when> and _xover_lines_.
void put_cold(const char *when, cold_reads &r)
{
    for (int p = 0; p < 2; p++) {
        std::string k = std::string(probes[p].key) + "_";
        put(k + "group_" + when + "_ms", median(r.group[p]));
        put(k + "xover_" + when + "_ms", median(r.xover[p]));
        put(k + "count_" + when, (double)r.count[p], 0);
        put(k + "xover_lines_" + when, (double)r.lines[p], 0);
    }
}

// GROUP and XOVER of the newest 100 of each probe group again and again on
// connection c, after one of each that is not timed: the medians.
void warm_reads(const options &o, conn &c)
{
    for (const probe &p : probes) {
        group_state st;
        long lines = 0;
        timed_group(c, p.group, &st);
        timed_block(c, xover_newest(st), "224", &lines);
        std::vector<double> g, x;
        for (int i = 0; i < o.repeats; i++) {
            g.push_back(timed_group(c, p.group, &st));
            x.push_back(timed_block(c, xover_newest(st), "224", &lines));
        }
        std::string k = std::string(p.key) + "_";
        put(k + "group_warm_ms", median(g));
        put(k + "xover_warm_ms", median(x));
        put(k + "count_warm", (double)st.count, 0);
        put(k + "xover_lines_warm", (double)lines, 0);
    }
}

// LISTGROUP, XOVER and XPAT Subject of the whole of each probe group on
// connection c, each WHOLE_REPEATS times after one that is not timed: the
// medians, as <probe>_<what>_whole_ms, and the lines of the last answer.
void whole_group_reads(conn &c)
{
    struct query {
        const char *key;
        std::string command;
        const char *code;
    };
    for (const probe &p : probes) {
        group_state st;
        if (timed_group(c, p.group, &st) < 0)
            fail("a probe group cannot be selected");
        const query queries[] = {
            {"listgroup", std::string("LISTGROUP ") + p.group, "211"},
            {"xover", "XOVER 1-", "224"},
            {"xpat", "XPAT Subject 1- *", "221"},
        };
        for (const query &q : queries) {
            long lines = 0;
            timed_block(c, q.command, q.code, &lines);
            std::vector<double> v;
            for (int i = 0; i < WHOLE_REPEATS; i++)
                v.push_back(timed_block(c, q.command, q.code, &lines));
            std::string k = std::string(p.key) + "_" + q.key + "_whole_";
            put(k + "ms", median(v));
            put(k + "lines", (double)lines, 0);
        }
    }
}

// NEXT and LAST at and near both ends of each probe group: STAT selects the
// article, the move is timed. A move that gives another reply than the one
// expected is counted in moves_unexpected.
void moves(const options &o, conn &c)
{
    struct move {
        const char *key;
        const char *command;
        int from_end;    // 0: from the low end, 1: from the high end
        long offset;     // added to low (or taken from high)
        const char *reply;
    };
    static const move table[] = {
        {"next_last", "NEXT", 1, 0, "421"},   // at the last article: none after it
        {"last_first", "LAST", 0, 0, "422"},  // at the first: none before it
        {"next_end", "NEXT", 1, 1, "223"},    // the one before the last: to the last
        {"last_start", "LAST", 0, 1, "223"},  // the second: to the first
    };
    long unexpected = 0;
    for (const probe &p : probes) {
        group_state st;
        if (timed_group(c, p.group, &st) < 0 || st.count < 2)
            fail("a probe group is empty");
        for (const move &m : table) {
            long n = m.from_end ? st.high - m.offset : st.low + m.offset;
            std::vector<double> v;
            for (int i = 0; i < o.repeats; i++) {
                if (c.cmd("STAT " + std::to_string(n)).compare(0, 3, "223") != 0)
                    fail("STAT of a probe article failed");
                auto t0 = clock_type::now();
                std::string rep = c.cmd(m.command);
                v.push_back(ms_since(t0));
                unexpected += rep.compare(0, 3, m.reply) != 0;
            }
            put(std::string(p.key) + "_" + m.key + "_ms", median(v));
        }
    }
    put("moves_unexpected", (double)unexpected, 0);
}

std::string newnews_time(time_t t)
{
    char b[32];
    strftime(b, sizeof b, "%y%m%d %H%M%S GMT", gmtime(&t));
    return b;
}

// NEWNEWS of one group and of all since an hour ago, of all since the
// bench's start and since the tail feed began: the median milliseconds and
// the ids of the last answer.
void newnews(const options &o, conn &c, time_t tail_start)
{
    time_t hour_ago = time(nullptr) - 3600;
    struct query {
        const char *key;
        std::string groups;
        time_t since;
    };
    const query queries[] = {
        {"newnews_group_1h", PROBE_GROUP, hour_ago},
        {"newnews_all_1h", "*", hour_ago},
        {"newnews_all_start", "*", (time_t)o.start_time},
        {"newnews_all_tail", "*", tail_start},
    };
    for (const query &q : queries) {
        std::vector<double> v;
        long ids = 0;
        for (int i = 0; i < NEWNEWS_REPEATS; i++)
            v.push_back(timed_block(c, "NEWNEWS " + q.groups + " " + newnews_time(q.since), "230",
                                    &ids));
        put(std::string(q.key) + "_ms", median(v));
        put(std::string(q.key) + "_ids", (double)ids, 0);
    }
}

void usage()
{
    fprintf(stderr,
            "usage: scale -k korvan -d spool -p port -c control_port -f from,to -b from,to\n"
            "             [-g groups] [-n conns] [-r repeats] [-R rounds] [-t tag]\n"
            "             [-S start_time]\n"
            "-f: feed articles [from, to) into bench.g0 ..., -b: articles of bench.big\n");
    exit(1);
}

bool parse_range(const char *text, long *from, long *to)
{
    return sscanf(text, "%ld,%ld", from, to) == 2 && *from >= 0 && *to >= *from;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    o.start_time = (long)time(nullptr);
    int ch;
    while ((ch = getopt(argc, argv, "k:d:p:c:f:b:g:n:r:R:t:S:")) != -1) {
        switch (ch) {
        case 'k': o.korvan = optarg; break;
        case 'd': o.spool = optarg; break;
        case 'p': o.port = atoi(optarg); break;
        case 'c': o.ctrl = atoi(optarg); break;
        case 'f': if (!parse_range(optarg, &o.feed_from, &o.feed_to)) usage(); break;
        case 'b': if (!parse_range(optarg, &o.big_from, &o.big_to)) usage(); break;
        case 'g': o.groups = std::max(1, atoi(optarg)); break;
        case 'n': o.conns = std::max(1, atoi(optarg)); break;
        case 'r': o.repeats = std::max(1, atoi(optarg)); break;
        case 'R': o.rounds = std::max(1, atoi(optarg)); break;
        case 't': o.tag = optarg; break;
        case 'S': o.start_time = atol(optarg); break;
        default: usage();
        }
    }
    if (o.korvan.empty() || o.spool.empty() || o.port <= 0 || o.ctrl <= 0)
        usage();
    signal(SIGPIPE, SIG_IGN);

    put("feed_total", (double)o.feed_to, 0);
    put("big_total", (double)o.big_to, 0);
    put("start_ms", start_server(o));

    // A reader stays connected from before the feed to the kill, as on a live
    // site: the server never sees its only host leave.
    conn reader;
    if (!reader_open(o, reader))
        fail("no reader connection");
    auto feed_group_of = [&](long i) { return feed_group(o, i); };
    feed_result fed = feed(o, o.conns, o.feed_from, o.feed_to, "f", feed_group_of);
    put_feed("feed", fed);
    put("feed_tail_per_s", fed.tail_per_s, 0);
    put_feed("big", feed(o, o.conns, o.big_from, o.big_to, "b",
                         [](long) { return std::string(BIG_GROUP); }));
    // One article a group from the next whole second on: what NEWNEWS since
    // then finds among all the others.
    time_t second = time(nullptr);
    while (time(nullptr) == second)
        usleep(10000);
    time_t tail_start = time(nullptr);
    put_feed("tail", feed(o, 1, o.feed_to, o.feed_to + o.groups, "t", feed_group_of));
    put_memory("feed");

    warm_reads(o, reader);
    whole_group_reads(reader);
    moves(o, reader);
    newnews(o, reader, tail_start);
    put_memory("readers");

    // Each event in rounds; the first kill meets what the feed left unsaved.
    std::vector<double> kill_ms, restart_ms, checkpoint_ms, stop_s;
    cold_reads after_kill, after_restart, after_checkpoint;
    for (int i = 0; i < o.rounds; i++) {
        kill_server();
        kill_ms.push_back(start_server(o));
        first_reads(o, after_kill);
    }
    for (int i = 0; i < o.rounds; i++) {
        stop_s.push_back(stop_server(o));
        restart_ms.push_back(start_server(o));
        first_reads(o, after_restart);
    }
    put_memory("restarted");
    for (int i = 0; i < o.rounds; i++) {
        auto t0 = clock_type::now();
        std::string reply;
        if (!control_request(o.host, o.ctrl, "news\001g", WAIT_WELCOME_S, &reply))
            fail("no answer to the checkpoint");
        checkpoint_ms.push_back(ms_since(t0));
        if (reply.compare(0, 1, "0") != 0)
            put_text("checkpoint_reply", reply);
        first_reads(o, after_checkpoint);
    }
    put("rounds", o.rounds, 0);
    put("kill_start_ms", median(kill_ms));
    put("kill_start_first_ms", kill_ms[0]);
    put("restart_ms", median(restart_ms));
    put("checkpoint_ms", median(checkpoint_ms));
    put("stop_s", median(stop_s));
    put("stop_slowest_s", *std::max_element(stop_s.begin(), stop_s.end()));
    put_cold("kill", after_kill);
    put_cold("restart", after_restart);
    put_cold("checkpoint", after_checkpoint);
    put_memory("end");
    put("final_stop_s", stop_server(o));

    std::string line = "{";
    for (size_t i = 0; i < fields.size(); i++)
        line += (i ? "," : "") + fields[i];
    puts((line + "}").c_str());
    return 0;
}
