// Group index from a listing: the directory's article files with their
// times, the last line of each number in ".overview" (as the file is read),
// written as a new index file. Called outside every lock.
#include "newsdb/grouplisting.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "newsdb/overfmt.h"
#include "newsdb/spool.h"
#include "support/platform.h"

int grouplisting_make(const char *group, const std::string &over_path, int32_t keep_top,
                      gfile *made)
{
    try {
        std::vector<std::pair<int32_t, long>> files;   // number, file time
        if (list_groupdir(group, &files) < 0 && errno != ENOENT)
            ksyslog(LOG_ERR, "%s: %s", group, strerror(errno));
        if (files.empty() && keep_top <= 0)
            return 0;
        std::vector<int32_t> numbers(files.size());
        std::vector<gfile_entry> entries(files.size());
        for (size_t i = 0; i < files.size(); i++) {
            numbers[i] = files[i].first;
            entries[i].flags = GFILE_PRESENT | GFILE_FILETIME;
            entries[i].arrival = files[i].second > 0 ? (uint32_t)files[i].second : 0;
        }
        // A line with a CR before its line feed is not one the overview store
        // wrote: it is made again when asked for.
        overview_file_lines(over_path.c_str(), [&](int32_t v, uint64_t off, const char *line,
                                                   size_t len) {
            if (len > UINT16_MAX || line[len - 1] == '\r')
                return;
            auto it = std::lower_bound(numbers.begin(), numbers.end(), v);
            if (it != numbers.end() && *it == v) {
                gfile_entry &e = entries[(size_t)(it - numbers.begin())];
                e.len = (uint16_t)len;
                e.off = off;
            }
        });
        return gfile_write(made, numbers, entries, keep_top) < 0 ? -1 : 1;
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory listing %s", group);
        return -1;
    }
}
