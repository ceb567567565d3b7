// Benchmark of a group index's open, whose check reads every entry: makes the
// ".index" of a group of 200,000 articles (3.2 MB of entries) and times its
// open (gfile_open: a change cut short looked for, the header checked
// against the entries) from the page cache, as the group index opens a group
// that is not in its table; then the same for an index whose 200,000
// articles lie above 800,000 removed ones (their entries zeros in the file,
// not holes), and for one made from a listing (holes below its lowest).
// Then the first open of such a group through the group index (its table
// and lock), as after a clean stop and as after an unclean one, whose first
// open also lists the group's directory of 200,000 (empty) article files.
// Prints the median and the fastest of the opens of each.
// Usage: bench_groupindex [dir] [articles] [opens]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "newsdb/groupfile.h"
#include "newsdb/groupindex.h"
#include "newsdb/spool.h"

static double now_ms()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Makes the index at path of the articles from first to first + n - 1; with
// zeros_below, the entries from 1 up to first are written as zeros (as
// removals leave them), else they are holes.
static bool make_index(const std::string &path, int32_t first, int32_t n, bool zeros_below)
{
    unlink(path.c_str());
    std::vector<int32_t> numbers;
    std::vector<gfile_entry> entries;
    if (zeros_below) {
        // Filed from 1 on and the oldest removed, as a long-lived group is.
        gfile f;
        f.path = path;
        if (gfile_write(&f, {1}, {gfile_entry{1000, GFILE_PRESENT, 0, 0}}) < 0)
            return false;
        for (int32_t k = 2; k < first + n; k++)
            if (gfile_filed(&f, k, 1000) < 0)
                return false;
        for (int32_t k = 1; k < first; k++)
            if (gfile_removed(&f, k) < 0)
                return false;
        gfile_close(&f);
        return true;
    }
    for (int32_t k = 0; k < n; k++) {
        numbers.push_back(first + k);
        entries.push_back(gfile_entry{1000, GFILE_PRESENT, 80, (uint64_t)k * 80});
    }
    gfile f;
    f.path = path;
    if (gfile_write(&f, numbers, entries) < 0)
        return false;
    gfile_close(&f);
    return true;
}

static void time_opens(const char *what, const std::string &path, int opens)
{
    std::vector<double> ms;
    for (int i = 0; i < opens + 1; i++) {
        gfile f;
        f.path = path;
        bool damaged = false;
        double t0 = now_ms();
        int rc = gfile_open(&f, &damaged);
        double t = now_ms() - t0;
        if (rc != 1) {
            fprintf(stderr, "%s: open failed (%d, damaged %d)\n", what, rc, damaged);
            exit(1);
        }
        if (i > 0)
            ms.push_back(t);   // the first one warms the page cache
        gfile_close(&f);
    }
    std::sort(ms.begin(), ms.end());
    printf("%-44s median %7.3f ms  fastest %7.3f ms\n", what, ms[ms.size() / 2], ms[0]);
}

// The group "g" of a spool at root: files 1 to n and its index.
static bool make_group(const std::string &root, int32_t n)
{
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/g");
    for (int32_t k = 1; k <= n; k++) {
        int fd = open((root + "/g/" + std::to_string(k)).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return false;
        close(fd);
    }
    return make_index(root + "/g/.index", 1, n, false);
}

static void time_group_opens(const char *what, const std::string &root, bool unclean, int opens)
{
    std::vector<double> ms;
    set_newsdir(root.c_str());
    for (int i = 0; i < opens + 1; i++) {
        init_groupindex(root.c_str(), 0);
        if (unclean)
            groupindex_check_files();
        double t0 = now_ms();
        int count = groupindex_info("g", nullptr, nullptr);
        double t = now_ms() - t0;
        exit_groupindex();
        if (count <= 0) {
            fprintf(stderr, "%s: open failed (%d)\n", what, count);
            exit(1);
        }
        if (i > 0)
            ms.push_back(t);
    }
    std::sort(ms.begin(), ms.end());
    printf("%-44s median %7.3f ms  fastest %7.3f ms\n", what, ms[ms.size() / 2], ms[0]);
}

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    int32_t n = argc > 2 ? atoi(argv[2]) : 200000;
    int opens = argc > 3 ? atoi(argv[3]) : 51;
    std::string path = dir + "/bench_groupindex.index";
    struct Case {
        const char *what;
        int32_t first;
        bool zeros_below;
    } cases[] = {
        {"articles 1 to N", 1, false},
        {"articles above 4N removed ones", 4 * n + 1, true},
        {"articles above 4N (holes below, a listing's)", 4 * n + 1, false},
    };
    printf("open of a group index of %d articles (%d opens)\n", n, opens);
    for (const Case &c : cases) {
        if (!make_index(path, c.first, n, c.zeros_below)) {
            fprintf(stderr, "%s: index not made\n", c.what);
            return 1;
        }
        time_opens(c.what, path, opens);
    }
    unlink(path.c_str());

    std::string root = dir + "/bench_groupindex.spool";
    if (!make_group(root, n)) {
        fprintf(stderr, "%s: group not made\n", root.c_str());
        return 1;
    }
    int group_opens = std::max(opens / 5, 1);
    printf("first open of a group of %d articles through the group index (%d opens)\n", n,
           group_opens);
    time_group_opens("after a clean stop", root, false, group_opens);
    time_group_opens("after an unclean stop (its directory listed)", root, true, group_opens);
    std::filesystem::remove_all(root);
    return 0;
}
