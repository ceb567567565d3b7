// Benchmark of the history store: inserts generated message-ids (10^4, 10^5,
// 10^6, or up to the index's capacity) through addhistentry, then looks up
// present ones (with and without the path) and absent ones, and prints the
// rates with the index's depth, pages and file sizes. Usage: bench_history [dir]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "newsdb/histindex.h"
#include "newsdb/history.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"

static double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static long file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

static std::string make_id(std::mt19937_64 &rng, long i)
{
    char b[80];
    snprintf(b, sizeof b, "<%016llx.%ld@bench.example.org>", (unsigned long long)rng(), i);
    return b;
}

static void quiet(int, const char *) {}

int main(int argc, char **argv)
{
    std::string root = argc > 1 ? argv[1] : "/tmp";
    log_set_capture(quiet);
    printf("%10s %12s %14s %14s %14s %6s %7s %11s %11s\n", "ids", "inserts/s", "lookups/s",
           "path-gets/s", "absent/s", "depth", "pages", "idx bytes", "pag bytes");
    for (long n : {10000L, 100000L, 1000000L}) {
        std::string dir = root + "/bench-history-" + std::to_string(getpid()) + "-" +
                          std::to_string(n);
        std::string cmd = "mkdir -p '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            return 1;
        std::string base = dir + "/history";
        if (init_history(base.c_str(), 0) != 0) {
            fprintf(stderr, "cannot open %s\n", base.c_str());
            return 1;
        }
        std::mt19937_64 rng((uint64_t)n);
        std::vector<std::string> ids;
        ids.reserve((size_t)n);
        double t0 = now_s();
        long stored = 0;
        for (long i = 0; i < n; i++) {
            std::string id = make_id(rng, i);
            char paths[64];
            snprintf(paths, sizeof paths, "comp.bench.group%ld:%ld", i % 50, i + 1);
            if (addhistentry(id.c_str(), 1700000000 + i, 0, 1700000000 + i, 2000 + i % 999,
                             paths) != 0)
                break;   // index full
            ids.push_back(id);
            stored++;
        }
        double t_ins = now_s() - t0;

        const long probes = 300000;   // drawn with repetition
        std::uniform_int_distribution<long> pick(0, stored - 1);
        std::vector<long> which((size_t)probes);
        for (auto &w : which)
            w = pick(rng);
        long found = 0;
        t0 = now_s();
        for (long w : which)
            found += gethistart(ids[(size_t)w].c_str());
        double t_look = now_s() - t0;
        char buf[HISTLINE_READ];
        t0 = now_s();
        for (long w : which)
            found += gethistart(ids[(size_t)w].c_str(), "/news", buf, sizeof buf);
        double t_path = now_s() - t0;
        std::mt19937_64 other((uint64_t)n + 12345);
        long absent = 0;
        t0 = now_s();
        for (long i = 0; i < probes; i++)
            absent += gethistart(make_id(other, -i).c_str()) == 0;
        double t_abs = now_s() - t0;
        exit_history();

        ndbm_handle *h = ndbm_open(base.c_str(), 1);
        int depth = h ? nidx_depth(h) : -1;
        int pages = h ? nidx_pages(h) : -1;
        ndbm_close(h);
        if (found != 2 * probes || absent != probes)
            fprintf(stderr, "lookup mismatch: found %ld of %ld, absent %ld of %ld\n", found,
                    2 * probes, absent, probes);
        printf("%10ld %12.0f %14.0f %14.0f %14.0f %6d %7d %11ld %11ld%s\n", stored,
               stored / t_ins, probes / t_look, probes / t_path, probes / t_abs, depth, pages,
               file_size(base + ".idx"), file_size(base + ".pag"),
               stored < n ? "  (index full)" : "");
        fflush(stdout);
        cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            return 1;
    }
    return 0;
}
