// Benchmark of the history store: stores generated message-ids through
// history_add up to a size (10^7 by default), and at 10^4, 10^5, 10^6,
// 3x10^6 and 10^7 entries prints the store rate over the last stores, the
// lookup rates of present ids (with their path) and of absent ones, the
// index's depth, pages and the file sizes, and the process's resident
// memory; then removes the index and times its rebuild from the record file.
// The ids are made again from their number, so the bench keeps none in
// memory. Usage: bench_history [dir] [most]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "newsdb/histdb.h"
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

// Resident memory of this process in KiB (VmRSS), -1 when unknown.
static long rss_kib()
{
    FILE *f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    if (f)
        fclose(f);
    return kib;
}

static uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The i-th stored id (i >= 0), or an id never stored (i < 0).
static std::string make_id(long i)
{
    char b[80];
    snprintf(b, sizeof b, "<%016llx.%ld@bench.example.org>",
             (unsigned long long)mix((uint64_t)i), i < 0 ? -i : i);
    return b;
}

static int store(long i)
{
    std::string id = make_id(i);
    char paths[64];
    snprintf(paths, sizeof paths, "comp.bench.group%ld:%ld", i % 50, i + 1);
    return history_add(id.c_str(), 1700000000 + i, 0, 1700000000 + i, 2000 + i % 999, paths);
}

static void quiet(int, const char *) {}

int main(int argc, char **argv)
{
    std::string root = argc > 1 ? argv[1] : "/tmp";
    long most = argc > 2 ? atol(argv[2]) : 10000000L;
    log_set_capture(quiet);
    std::string dir = root + "/bench-history-" + std::to_string(getpid());
    if (system(("mkdir -p '" + dir + "'").c_str()) != 0)
        return 1;
    std::string base = dir + "/history";
    if (init_history(base.c_str(), 0) != 0) {
        fprintf(stderr, "cannot open %s\n", base.c_str());
        return 1;
    }
    printf("%10s %11s %11s %11s %11s %6s %9s %12s %12s %8s\n", "ids", "stores/s", "present/s",
           "path-get/s", "absent/s", "depth", "pages", "idx bytes", "pag bytes", "RSS KiB");
    const long points[] = {10000, 100000, 1000000, 3000000, 10000000};
    std::mt19937_64 rng(1);
    long stored = 0;
    for (long point : points) {
        if (point > most)
            break;
        // The rate over the last stores before the point: its second half,
        // at most 10^5 stores.
        long window = point / 2 < 100000 ? point / 2 : 100000;
        double t0 = 0;
        for (; stored < point; stored++) {
            if (stored == point - window)
                t0 = now_s();
            if (store(stored) != 0) {
                fprintf(stderr, "store %ld failed\n", stored);
                return 1;
            }
        }
        double t_store = now_s() - t0;
        const long probes = 100000;
        std::uniform_int_distribution<long> pick(0, stored - 1);
        long found = 0, absent = 0;
        double t1 = now_s();
        for (long k = 0; k < probes; k++)
            found += history_has(make_id(pick(rng)).c_str());
        double t_present = now_s() - t1;
        spool_ref first;
        t1 = now_s();
        for (long k = 0; k < probes; k++)
            found += history_first_ref(make_id(pick(rng)).c_str(), &first);
        double t_path = now_s() - t1;
        t1 = now_s();
        for (long k = 1; k <= probes; k++)
            absent += history_has(make_id(-(stored + k)).c_str()) == 0;
        double t_absent = now_s() - t1;
        if (found != 2 * probes || absent != probes)
            fprintf(stderr, "lookup mismatch: found %ld of %ld, absent %ld of %ld\n", found,
                    2 * probes, absent, probes);
        history_db *h = hdb_open(base.c_str(), 1);   // a reader beside the writer
        int depth = h ? nidx_depth(hdb_index(h)) : -1;
        long pages = h ? nidx_pages(hdb_index(h)) : -1;
        hdb_close(h);
        printf("%10ld %11.0f %11.0f %11.0f %11.0f %6d %9ld %12ld %12ld %8ld\n", stored,
               window / t_store, probes / t_present, probes / t_path, probes / t_absent, depth,
               pages, file_size(base + ".idx"), file_size(base + ".pag"), rss_kib());
        fflush(stdout);
    }
    exit_history();

    // The rebuild of the index from the record file.
    unlink((base + ".idx").c_str());
    double t2 = now_s();
    if (init_history(base.c_str(), 0) != 0) {
        fprintf(stderr, "rebuild failed\n");
        return 1;
    }
    double t_build = now_s() - t2;
    long found = 0;
    for (long k = 0; k < 1000; k++)
        found += history_has(make_id((long)(rng() % (uint64_t)stored)).c_str());
    printf("rebuild of %ld entries: %.1f s (%ld of 1000 sampled ids found), RSS %ld KiB\n",
           stored, t_build, found, rss_kib());
    exit_history();
    return system(("rm -rf '" + dir + "'").c_str()) == 0 ? 0 : 1;
}
