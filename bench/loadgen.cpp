// Load generator for a running server: IHAVE intake, POST, ARTICLE by number
// and XOVER over ranges of 100, each phase through its own set of connections
// (one thread per connection, blocking sockets, so the client is never the
// bottleneck). Prints one JSON line with articles (or requests) per second and
// p50/p99 latency per phase. Talks only NNTP; links nothing of the server.
// Quick-ACK is re-armed before each receive (the kernel drops it after a
// while), so the client never delays its ACKs; the reader phases start with
// MODE READER, as readers do.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "benchclient.h"

namespace {

struct options {
    std::string host = "127.0.0.1";
    int port = 119;
    int articles = 20000;       // IHAVE articles of each IHAVE phase
    int posts = 8000;           // POST articles
    int groups = 5;             // bench.g0 ... bench.g<groups-1>
    std::string group_prefix = "bench.g";   // -G: the groups' names before their number
    std::string phases = "ihave1,ihave8,post4,article1,article8,xover1,xover1warm,xover8warm,xover1file,mixed";
    std::string tag = "run";    // keeps message-ids of runs apart
    int control_port = 0;       // when set, a checkpoint before the reader phases
    bool quickack = true;       // re-arm TCP_QUICKACK before each receive (-Q: off)
    int mixed = 20000;          // articles the feeder of the mixed phase sends
    int warm_passes = 10;       // passes of each warm XOVER phase (-w), so it lasts long enough to measure
};

struct phase_result {
    std::string name;
    int conns = 0;
    long count = 0;
    long failed = 0;
    double seconds = 0;
    std::vector<double> lat_ms;
};

std::string group_prefix = "bench.g";

std::string group_name(int i) { return group_prefix + std::to_string(i); }

// Articles this run got accepted per group (the spool starts empty, so they
// are numbers 1 to the count): the reader phases fall back on them when
// GROUP cannot tell the range yet.
std::atomic<long> accepted_in[64];

std::string ihave_article(const options &o, const std::string &msgid, int i, const std::string &body)
{
    std::string g = group_name(i % o.groups);
    return "Path: peer.example!bench\r\nFrom: bench@peer.example\r\nNewsgroups: " + g +
           "\r\nSubject: bench article " + std::to_string(i) + "\r\nMessage-ID: " + msgid +
           "\r\nDate: 15 Dec 2026 09:00:00 GMT\r\n\r\n" + body + ".\r\n";
}

std::string post_article(const options &o, int i, const std::string &body)
{
    std::string g = group_name(i % o.groups);
    return "From: Bench <bench@client.example>\r\nNewsgroups: " + g +
           "\r\nSubject: posted " + std::to_string(i) + "\r\n\r\n" + body + ".\r\n";
}

// Runs work(connection index, conn, result) on n connections at once.
template <class F> phase_result run_phase(const options &o, const char *name, int n, F work)
{
    phase_result total;
    total.name = name;
    total.conns = n;
    std::vector<phase_result> parts((size_t)n);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto start = clock_type::now();
    for (int t = 0; t < n; t++)
        threads.emplace_back([&, t] {
            conn c;
            bool ok = c.open(o.host, o.port, o.quickack);
            ready++;
            while (!go.load())
                std::this_thread::yield();
            if (!ok) {
                parts[(size_t)t].failed++;
                return;
            }
            work(t, c, parts[(size_t)t]);
            c.cmd("QUIT");
        });
    while (ready.load() < n)
        std::this_thread::yield();
    start = clock_type::now();
    go = true;
    for (auto &th : threads)
        th.join();
    total.seconds = ms_since(start) / 1000.0;
    for (auto &p : parts) {
        total.count += p.count;
        total.failed += p.failed;
        total.lat_ms.insert(total.lat_ms.end(), p.lat_ms.begin(), p.lat_ms.end());
    }
    return total;
}

// One article through command (IHAVE or POST): the article goes out after
// the go-ahead code, and the final code counts it as accepted into group g.
// False when the connection is gone.
bool transfer(conn &c, const std::string &command, const char *go_ahead, const std::string &art,
              const char *accepted, int g, phase_result &r)
{
    auto t0 = clock_type::now();
    std::string rep = c.cmd(command);
    if (rep.compare(0, 3, go_ahead) == 0) {
        if (!c.send_all(art) || !c.line(rep))
            rep = "";
    }
    r.lat_ms.push_back(ms_since(t0));
    if (rep.compare(0, 3, accepted) == 0) {
        r.count++;
        accepted_in[g]++;
        return true;
    }
    r.failed++;
    return !rep.empty();
}

void ihave_work(const options &o, const char *tag, int t, int n, int per, conn &c, phase_result &r,
                const std::string &body)
{
    for (int i = t; i < per; i += n) {
        std::string id = "<" + o.tag + "." + tag + "." + std::to_string(i) + "@bench.example>";
        if (!transfer(c, "IHAVE " + id, "335", ihave_article(o, id, i, body), "235", i % o.groups, r))
            return;
    }
}

void post_work(const options &o, int t, int n, conn &c, phase_result &r, const std::string &body)
{
    for (int i = t; i < o.posts; i += n)
        if (!transfer(c, "POST", "340", post_article(o, i, body), "240", i % o.groups, r))
            return;
}

// Selects group g: the range of its reply "211 count low high name", or
// 1 to the articles accepted in this run when the reply gives none.
bool group_range(conn &c, int g, long *low, long *high)
{
    std::string rep = c.cmd("GROUP " + group_name(g));
    long count = 0;
    char name[256];
    if (sscanf(rep.c_str(), "211 %ld %ld %ld %255s", &count, low, high, name) != 4)
        return false;
    if (count == 0 || *high < *low) {
        *low = 1;
        *high = accepted_in[g].load();
    }
    return *high >= *low;
}

// Sends one command that answers with a block, times it and counts it;
// false once the connection is gone.
bool timed_request(conn &c, const std::string &command, const char *code, phase_result &r)
{
    auto t0 = clock_type::now();
    std::string rep = c.cmd(command);
    bool ok = rep.compare(0, 3, code) == 0 && c.block() >= 0;
    r.lat_ms.push_back(ms_since(t0));
    if (ok)
        r.count++;
    else if (rep.empty())
        return false;
    else
        r.failed++;
    return true;
}

// ARTICLE by number over the groups' ranges, connection t of n taking every
// n-th number; stops after limit articles per connection.
void article_work(const options &o, int t, int n, long limit, conn &c, phase_result &r)
{
    if (c.cmd("MODE READER").compare(0, 1, "2") != 0) {
        r.failed++;
        return;
    }
    for (int g = 0; g < o.groups && r.count + r.failed < limit; g++) {
        long low, high;
        if (!group_range(c, g, &low, &high))
            continue;
        for (long a = low + t; a <= high && r.count + r.failed < limit; a += n) {
            if (!timed_request(c, "ARTICLE " + std::to_string(a), "220", r))
                return;
        }
    }
}

void xover_work(const options &o, int t, int n, long limit, int passes, conn &c,
                phase_result &r)
{
    if (c.cmd("MODE READER").compare(0, 1, "2") != 0) {
        r.failed++;
        return;
    }
    for (int pass = 0; pass < passes; pass++) {
        for (int g = 0; g < o.groups && r.count + r.failed < limit; g++) {
            long low, high;
            if (!group_range(c, g, &low, &high))
                continue;
            for (long a = low + 100L * t; a <= high && r.count + r.failed < limit; a += 100L * n) {
                if (!timed_request(c, "XOVER " + std::to_string(a) + "-" + std::to_string(a + 99),
                                   "224", r))
                    return;
            }
        }
    }
}

std::string json(phase_result &r)
{
    char out[512];
    double rate = r.seconds > 0 ? (double)r.count / r.seconds : 0;
    double p50 = percentile(r.lat_ms, 0.50), p99 = percentile(r.lat_ms, 0.99);
    double max = r.lat_ms.empty() ? 0 : *std::max_element(r.lat_ms.begin(), r.lat_ms.end());
    snprintf(out, sizeof out,
             "\"%s\":{\"conns\":%d,\"ok\":%ld,\"failed\":%ld,\"seconds\":%.3f,"
             "\"per_s\":%.0f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.1f}",
             r.name.c_str(), r.conns, r.count, r.failed, r.seconds, rate, p50, p99, max);
    return out;
}

bool has_phase(const options &o, const char *name)
{
    std::string list = ",";
    list += o.phases;
    list += ",";
    std::string item = ",";
    item += name;
    item += ",";
    return list.find(item) != std::string::npos;
}

// Asks the server's control channel for a checkpoint (-c), so that the reader
// phases start from the overview files with the caches emptied.
bool checkpoint(const options &o)
{
    return control_request(o.host, o.control_port, "news\001g", 30);
}

// The mixed phase: one IHAVE feeder stays connected and feeds bench.g0 at full
// speed while 8 readers loop GROUP, XOVER of the newest 100 and ARTICLE of the
// newest number there. The feeder is the group's only writer, so its k-th
// accepted article has the number the group's high had before, plus k; a
// reader's GROUP whose high reaches that number first shows it. Reports the
// readers' requests per second and the delay from each 235 to that GROUP.
std::string mixed_phase(const options &o, const std::string &body)
{
    constexpr int readers = 8;
    const int total = o.mixed;
    std::vector<clock_type::time_point> accepted((size_t)total + 1), seen((size_t)total + 1);
    std::atomic<long> fed{0};          // articles accepted so far
    std::atomic<long> seen_upto{0};    // articles some reader's GROUP has shown
    std::atomic<bool> feeding{true}, go{false};
    long base = 0;
    {
        conn c;
        long low = 0, count = 0;
        char name[256];
        if (!c.open(o.host, o.port, o.quickack) ||
            sscanf(c.cmd("GROUP " + group_name(0)).c_str(), "211 %ld %ld %ld %255s", &count,
                   &low, &base, name) != 4)
            return "\"mixed\":{\"error\":\"no group\"}";
        c.cmd("QUIT");
    }
    std::vector<phase_result> parts(readers);
    std::vector<std::thread> threads;
    long feed_failed = 0;
    threads.emplace_back([&] {
        conn c;
        bool ok = c.open(o.host, o.port, o.quickack);
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; ok && fed.load() < total; i++) {
            std::string id = "<" + o.tag + ".mixed." + std::to_string(i) + "@bench.example>";
            std::string rep = c.cmd("IHAVE " + id);
            if (rep.compare(0, 3, "335") == 0 &&
                (!c.send_all(ihave_article(o, id, i * o.groups, body)) || !c.line(rep)))
                rep = "";
            if (rep.compare(0, 3, "235") == 0) {
                long k = fed.load() + 1;
                accepted[(size_t)k] = clock_type::now();
                fed.store(k);
            } else if (rep.empty()) {
                break;
            } else {
                feed_failed++;
            }
        }
        feeding = false;
        c.cmd("QUIT");
    });
    for (int t = 0; t < readers; t++)
        threads.emplace_back([&, t] {
            conn c;
            phase_result &r = parts[(size_t)t];
            bool ok = c.open(o.host, o.port, o.quickack) &&
                      c.cmd("MODE READER").compare(0, 1, "2") == 0;
            while (!go.load())
                std::this_thread::yield();
            // After the feed, a second at most for the last articles to show.
            clock_type::time_point stop_by{};
            while (ok) {
                if (!feeding.load()) {
                    if (stop_by == clock_type::time_point{})
                        stop_by = clock_type::now() + std::chrono::seconds(1);
                    if (seen_upto.load() >= fed.load() || clock_type::now() > stop_by)
                        break;
                }
                auto t0 = clock_type::now();
                long count = 0, low = 0, high = 0;
                char name[256];
                std::string rep = c.cmd("GROUP " + group_name(0));
                auto now = clock_type::now();
                r.lat_ms.push_back(ms_since(t0));
                if (sscanf(rep.c_str(), "211 %ld %ld %ld %255s", &count, &low, &high, name) != 4) {
                    r.failed++;
                    if (rep.empty())
                        break;
                    continue;
                }
                r.count++;
                long k = std::min(high - base, (long)total);
                for (long upto = seen_upto.load(); k > upto;) {
                    if (seen_upto.compare_exchange_weak(upto, k)) {
                        for (long m = upto + 1; m <= k; m++)
                            seen[(size_t)m] = now;
                        break;
                    }
                }
                if (count == 0)
                    continue;
                t0 = clock_type::now();
                rep = c.cmd("XOVER " + std::to_string(std::max(low, high - 99)) + "-" +
                            std::to_string(high));
                bool xok = rep.compare(0, 3, "224") == 0 && c.block() >= 0;
                r.lat_ms.push_back(ms_since(t0));
                t0 = clock_type::now();
                std::string art = c.cmd("ARTICLE " + std::to_string(high));
                bool aok = art.compare(0, 3, "220") == 0 && c.block() >= 0;
                r.lat_ms.push_back(ms_since(t0));
                r.count += (long)xok + (long)aok;
                r.failed += (long)!xok + (long)!aok;
                if (rep.empty() || art.empty())
                    break;
            }
            c.cmd("QUIT");
        });
    auto start = clock_type::now();
    go = true;
    for (auto &th : threads)
        th.join();
    phase_result total_r;
    total_r.name = "mixed";
    total_r.conns = readers + 1;
    total_r.seconds = ms_since(start) / 1000.0;
    for (auto &p : parts) {
        total_r.count += p.count;
        total_r.failed += p.failed;
        total_r.lat_ms.insert(total_r.lat_ms.end(), p.lat_ms.begin(), p.lat_ms.end());
    }
    // A GROUP may show an article before its 235 has reached the feeder: 0.
    std::vector<double> delay;
    long n_fed = fed.load(), shown = std::min(seen_upto.load(), n_fed);
    for (long k = 1; k <= shown; k++)
        delay.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(
                                          seen[(size_t)k] - accepted[(size_t)k]).count()));
    double dmax = delay.empty() ? 0 : *std::max_element(delay.begin(), delay.end());
    std::string out = json(total_r);
    char more[256];
    snprintf(more, sizeof more,
             ",\"fed\":%ld,\"feed_failed\":%ld,\"unseen\":%ld,\"delay_p50_ms\":%.3f,"
             "\"delay_p99_ms\":%.3f,\"delay_max_ms\":%.1f}",
             n_fed, feed_failed, n_fed - shown, percentile(delay, 0.50), percentile(delay, 0.99), dmax);
    out.pop_back();
    return out + more;
}

void usage()
{
    fprintf(stderr, "usage: loadgen [-h host] [-p port] [-n ihave_articles] [-P posts] "
                    "[-g groups] [-G group_prefix] [-r phases] [-t tag] [-c control_port] [-m mixed_articles]\n"
                    "               [-w warm_passes] [-Q]\n"
                    "phases: ihave1,ihave8,post4,article1,article8,xover1,xover1warm,xover8,xover8warm,\n"
                    "        xover1file,mixed\n"
                    "-G: the groups are named group_prefix0 ... (bench.g0 ...)\n"
                    "-Q: no quick-ACK re-armed before each receive\n");
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    int ch;
    while ((ch = getopt(argc, argv, "h:p:n:P:g:G:r:t:c:m:w:Q")) != -1) {
        switch (ch) {
        case 'h': o.host = optarg; break;
        case 'p': o.port = atoi(optarg); break;
        case 'n': o.articles = atoi(optarg); break;
        case 'P': o.posts = atoi(optarg); break;
        case 'g': o.groups = std::min(64, std::max(1, atoi(optarg))); break;
        case 'G': o.group_prefix = optarg; break;
        case 'r': o.phases = optarg; break;
        case 't': o.tag = optarg; break;
        case 'c': o.control_port = atoi(optarg); break;
        case 'Q': o.quickack = false; break;
        case 'm': o.mixed = std::max(1, atoi(optarg)); break;
        case 'w': o.warm_passes = std::max(1, atoi(optarg)); break;
        default: usage();
        }
    }
    group_prefix = o.group_prefix;
    const std::string body = body_text();
    std::vector<std::string> parts;

    auto ihave_phase = [&](const char *name, int n) {
        phase_result r = run_phase(o, name, n, [&](int t, conn &c, phase_result &res) {
            ihave_work(o, name, t, n, o.articles, c, res, body);
        });
        parts.push_back(json(r));
    };
    if (has_phase(o, "ihave1"))
        ihave_phase("ihave1", 1);
    if (has_phase(o, "ihave8"))
        ihave_phase("ihave8", 8);
    if (has_phase(o, "post4")) {
        phase_result r = run_phase(o, "post4", 4, [&](int t, conn &c, phase_result &res) {
            post_work(o, t, 4, c, res, body);
        });
        parts.push_back(json(r));
    }
    const long article_limit = 200000;
    if (o.control_port > 0 && !checkpoint(o))
        fprintf(stderr, "loadgen: no answer to the checkpoint request\n");
    for (int n : {1, 8}) {
        std::string name = "article" + std::to_string(n);
        if (!has_phase(o, name.c_str()))
            continue;
        phase_result r = run_phase(o, name.c_str(), n, [&](int t, conn &c, phase_result &res) {
            article_work(o, t, n, article_limit, c, res);
        });
        parts.push_back(json(r));
    }
    // xoverN is the first pass right after the feed (lines made at filing,
    // some still waiting in memory to be appended to their overview files),
    // xoverNwarm further passes over the same ranges (every line in its file,
    // read through the page cache), and xover1file a pass after a
    // checkpoint, which appended all the waiting lines first.
    for (const char *name : {"xover1", "xover1warm", "xover8", "xover8warm", "xover1file"}) {
        if (!has_phase(o, name))
            continue;
        int n = name[5] - '0';
        if (strcmp(name, "xover1file") == 0 && (o.control_port <= 0 || !checkpoint(o))) {
            fprintf(stderr, "loadgen: xover1file needs a checkpoint (-c control_port)\n");
            continue;
        }
        int passes = strstr(name, "warm") ? o.warm_passes : 1;
        phase_result r = run_phase(o, name, n, [&](int t, conn &c, phase_result &res) {
            xover_work(o, t, n, article_limit, passes, c, res);
        });
        parts.push_back(json(r));
    }
    if (has_phase(o, "mixed"))
        parts.push_back(mixed_phase(o, body));
    std::string line = "{";
    for (size_t i = 0; i < parts.size(); i++)
        line += (i ? "," : "") + parts[i];
    line += "}";
    puts(line.c_str());
    return 0;
}
