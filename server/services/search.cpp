// Search service: start_grep checks a search post and queues its job; at most
// GREP_MAX_RUNNING worker threads take jobs from the queue in turn, each
// running the search program without a shell over each readable group's
// article files (never the search group's own) and copying the hits into the
// result group. grep_lock guards the queue and the worker count; article
// numbers come from inc_active.
#include "server/services/search.h"
#include "newsdb/active.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/words.h"
#include "support/files.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

struct grep_job {
    std::string group;        // result group
    std::string text;         // search text, one argument
    std::string patterns;     // lower-cased newsgroup pattern list
    std::string read_groups;  // the poster's read patterns
    bool read_limited;        // read_groups applies
};

// An article file of the group searched: its path and its number.
struct spool_file {
    std::string path;
    long number;
};

size_t budget_override = 0;

// Jobs waiting for a worker, and the workers running.
std::mutex grep_lock;
std::deque<grep_job *> grep_queue;
int grep_workers = 0;

// Bytes of arguments (strings and their pointers) one run may pass: well
// inside the system's limit, which also holds the environment.
size_t argument_budget()
{
    if (budget_override)
        return budget_override;
    long max = sysconf(_SC_ARG_MAX);
    if (max <= 0)
        max = 131072;
    size_t budget = (size_t)max / 4;
    return budget > 1024 * 1024 ? 1024 * 1024 : budget;
}

std::string trim_blanks(const char *text)
{
    const char *b = text + strspn(text, " \t");
    const char *e = b + strlen(b);
    while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
        e--;
    return std::string(b, e);
}

// Copies the matching article src to the next article of the result group.
void copy_hit(const grep_job &job, const spool_ref &src)
{
    int32_t num = inc_active(job.group.c_str());
    if (num == 0) {
        ksyslog(LOG_DEBUG, "No new num");
        return;
    }
    std::string text;
    if (spool_read(src, &text) != 0) {
        std::string path;
        spool_path(src, &path);
        ksyslog(LOG_INFO, "%s: %s", path.c_str(), strerror(errno));
        return;
    }
    // The copy gets its number only when whole, so no reader or directory
    // scan ever meets half of it; its overview line is made when asked for.
    if (spool_write(spool_ref{job.group, num}, text, LOG_INFO) >= 0)
        filed_active(job.group.c_str(), num, (long)time(nullptr));
}

// The numbers of a run's article files by their paths.
using file_numbers = std::unordered_map<std::string_view, long>;

// The article that one output line names (the line up to a blank or its
// end is the file's path): its number, else 0.
long hit_number(const char *line, const file_numbers &numbers)
{
    auto it = numbers.find(std::string_view(line, strcspn(line, " \t\r\n")));
    return it == numbers.end() ? 0 : it->second;
}

// One run of the search program over files [from, to) of group; hits copied.
void run_search(const grep_job &job, const std::vector<std::string> &command,
                const char *group, const std::vector<spool_file> &files, size_t from, size_t to)
{
    std::vector<const char *> argv;
    for (const std::string &w : command)
        argv.push_back(w.c_str());
    argv.push_back("-e");
    argv.push_back(job.text.c_str());
    argv.push_back("--");
    file_numbers numbers;
    for (size_t i = from; i < to; i++) {
        argv.push_back(files[i].path.c_str());
        numbers.emplace(files[i].path, files[i].number);
    }
    argv.push_back(nullptr);
    FILE *p = kpopen_argv(argv.data(), "r");
    if (!p) {
        ksyslog(LOG_INFO, "Failed to run grep");
        return;
    }
    // Hits are collected first, so the program is never held up by copying.
    std::vector<long> hits;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, p) > 0) {
        long hit = hit_number(line, numbers);
        if (hit > 0)
            hits.push_back(hit);
    }
    free(line);
    kpclose(p);
    for (long h : hits)
        copy_hit(job, spool_ref{group, h});
}

// Searches one group: its article files in chunks that fit the budget.
void search_group(const grep_job &job, const std::vector<std::string> &command,
                  const char *group)
{
    int32_t *nums = nullptr;
    int cap = 0;
    int n = scan_groupdir(group, &nums, &cap);
    std::vector<spool_file> files;
    files.reserve(n > 0 ? n : 0);
    std::string path;
    for (int i = 0; i < n; i++)
        if (spool_path(spool_ref{group, nums[i]}, &path))
            files.push_back({path, nums[i]});
    free(nums);
    if (files.empty())
        return;

    size_t fixed = (command.size() + 4) * sizeof(char *) + job.text.size() + 8;
    for (const std::string &w : command)
        fixed += w.size() + 1;
    size_t budget = argument_budget();
    size_t from = 0;
    while (from < files.size()) {
        size_t used = fixed, to = from;
        while (to < files.size()) {
            size_t cost = files[to].path.size() + 1 + sizeof(char *);
            if (to > from && used + cost > budget)
                break;
            used += cost;
            to++;
        }
        run_search(job, command, group, files, from, to);
        from = to;
    }
}

} // namespace

void set_grep_arg_budget(unsigned long bytes) { budget_override = bytes; }

int grep_group_name(const char *from, char *out, unsigned long size)
{
    if (!from || !*from)
        return -1;
    std::string copy = from;
    char *addr = nullptr;
    if (get_originator(copy.data(), &addr, nullptr) != 0 || !addr)
        return -1;
    std::string a = addr;
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : a) {
        if (ch == '@' || ch == '.') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += (char)tolower((unsigned char)ch);
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    if (parts.empty())
        return -1;
    std::string name = GREP_GROUP;
    for (size_t i = parts.size(); i-- > 0;)
        name += "." + parts[i];
    if (name.size() + 1 > size)
        return -1;
    memcpy(out, name.c_str(), name.size() + 1);
    return 0;
}

// The refusal of a malformed request: -1, with what is wrong in *why.
static int malformed(const char **why, const char *what)
{
    if (why)
        *why = what;
    return -1;
}

int start_grep(char *subject, const char *from, const char *read_groups, const char **why)
{
    if (!from || !*from)
        return malformed(why, "missing From header");
    if (!subject)
        return malformed(why, "missing Subject header");
    char *colon = strchr(subject, ':');
    if (!colon)
        return malformed(why, "search Subject without a colon");
    char group[GROUPNAME_SIZE];
    char path[PATH_SIZE];
    if (grep_group_name(from, group, sizeof group) != 0 || !spool_groupdir(path, group))
        return malformed(why, "no search result group for the From address");
    *colon = '\0';

    grep_job *job = new grep_job;
    job->group = group;
    job->text = trim_blanks(colon + 1);
    job->patterns = subject;
    for (char &ch : job->patterns)
        ch = (char)tolower((unsigned char)ch);
    job->read_limited = read_groups != nullptr;
    job->read_groups = read_groups ? read_groups : "";

    // An existing result group keeps its articles; the result is not
    // examined: a refused name makes every hit end with "No new num".
    std::string name = group;
    add_active(name.data(), 1, 0, 'y', nullptr, nullptr);

    // The job waits its turn; a worker is started while fewer than the
    // limit run. A worker that cannot start leaves the job queued for the
    // next worker that does.
    bool start = false;
    {
        std::lock_guard<std::mutex> g(grep_lock);
        grep_queue.push_back(job);
        if (grep_workers < GREP_MAX_RUNNING) {
            grep_workers++;
            start = true;
        }
    }
    if (start && start_thread(grep_thread, nullptr, MIN_THREAD_STACK) != 0) {
        std::lock_guard<std::mutex> g(grep_lock);
        grep_workers--;
    }
    return 0;
}

bool never_searched(const char *group)
{
    size_t n = sizeof GREP_GROUP - 1;
    return strncmp(group, GREP_GROUP, n) == 0 && (group[n] == '\0' || group[n] == '.');
}

// One job: every group its patterns and the poster's read patterns accept.
static void run_grep_job(const grep_job *job)
{
    char resultdir[PATH_SIZE];
    std::vector<std::string> command;
    if (spool_groupdir(resultdir, job->group.c_str())) {
        word_list words;
        parsit(cfg.KORVANGREPCALL, &words);
        for (const char *word : words)
            command.push_back(word);
    }
    // An empty text would match every article of every group: nothing to do.
    if (!command.empty() && !job->text.empty()) {
        char group[GROUPNAME_SIZE] = "";
        while (next_group(group, sizeof group)) {
            if (never_searched(group) || !ngmatch(group, job->patterns.c_str()))
                continue;
            if (job->read_limited && !ngmatch(group, job->read_groups.c_str()))
                continue;
            search_group(*job, command, group);
        }
    }
}

void grep_thread(void *)
{
    for (;;) {
        grep_job *job;
        {
            std::lock_guard<std::mutex> g(grep_lock);
            if (grep_queue.empty()) {
                grep_workers--;
                return;
            }
            job = grep_queue.front();
            grep_queue.pop_front();
        }
        run_grep_job(job);
        delete job;
    }
}
