// Overview synchroniser: the thread that walks the groups in name order,
// brings each group's index in step with its directory, asks the overview
// store for the lines of its newest articles until it meets one that exists
// and has the lines an older server stored uncounted made again. It uses the
// stores only through their locked operations; start_lock serialises
// starting and stopping (control thread, main thread) and guards the thread
// handle.
#include "server/services/oversync.h"

#include <pthread.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/overview.h"
#include "server/modes.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"

std::atomic<int> oversync_enabled{0};
std::atomic<int> oversync_running{0};
std::atomic<int> oversync_priority{0};
std::atomic<int> oversync_verbose{0};

constexpr size_t OVERSYNC_STACK = 32767;
constexpr int SYNC_STEP = 256;         // articles looked at or built per call

static std::mutex start_lock;          // guards sync_thread and has_thread
static pthread_t sync_thread;
static bool has_thread = false;        // sync_thread is joinable
static std::atomic<long> delay_tick_ms{1000};
static std::atomic<long> stop_tick_ms{200};
constexpr long STOP_SLICE_MS = 10;     // a stop is seen within this while the thread waits

#define TRACE(...)                          \
    do {                                    \
        if (oversync_verbose)               \
            ksyslog(LOG_DEBUG, __VA_ARGS__); \
    } while (0)

void set_oversync_ticks(long delay_ms, long stop_step_ms)
{
    delay_tick_ms = delay_ms > 0 ? delay_ms : 1000;
    stop_tick_ms = stop_step_ms > 0 ? stop_step_ms : 200;
}

// Brings the group's index in step with its directory, then builds the lines
// that its newest articles lack, down to the first article that has one, in
// article order (so the group's file stays in that order), and makes again
// the lines stored before the Bytes field was counted.
static void sync_group(const char *group)
{
    groupindex_verify(group);
    int32_t first = 0, last = 0;
    int count = groupindex_info(group, &first, &last);
    if (count < 1) {
        TRACE("No articles, oversync skipped");
        return;
    }
    TRACE("%d articles to oversync", count);
    std::vector<group_line> lines;
    int32_t next = 0, lowest = 0;
    bool found = false;
    for (long to = last; to >= first && !found && oversync_enabled; to -= SYNC_STEP) {
        long from = to - SYNC_STEP + 1 > first ? to - SYNC_STEP + 1 : first;
        if (groupindex_lines(group, from, to, SYNC_STEP, &lines, &next) < 0)
            return;
        for (size_t i = lines.size(); i-- > 0 && !found;) {
            if (lines[i].len != 0)
                found = true;
            else
                lowest = lines[i].number;
        }
    }
    overview_range range;
    for (long from = lowest; from != 0 && oversync_enabled; from = range.next)
        if (get_overrange(group, from, last, 0, SYNC_STEP, &range) < 0)
            break;
    // Lines that an older server stored without their Bytes field are made
    // again (all of them lie before the lines stored since).
    if (!oversync_enabled || stale_overview(group) != 1)
        return;
    TRACE("Old overview lines in %s, renewed", group);
    for (long from = first; from != 0 && oversync_enabled; from = range.next)
        if (renew_overrange(group, from, last, SYNC_STEP, &range) < 0)
            break;
}

static void oversync_thread(void *)
{
    // oversync_running was set by init_oversync before the thread was made.
    int priority = oversync_priority;
    ksyslog(LOG_INFO, "Updating overview with priority %d", priority);
    set_priority(priority);

    std::vector<char> group(GROUPNAME_SIZE, '\0');
    while (oversync_enabled && next_group(group.data(), group.size())) {
        TRACE("Oversync %s", group.data());
        while (oversync_enabled && servermode != MODE_RUNNING) {
            TRACE("Server not running, oversync delayed");
            for (long left = delay_tick_ms; left > 0 && oversync_enabled; left -= STOP_SLICE_MS)
                ms_sleep(left < STOP_SLICE_MS ? left : STOP_SLICE_MS);
        }
        if (!oversync_enabled)
            break;
        sync_group(group.data());
    }
    if (oversync_enabled)
        ksyslog(LOG_INFO, "Overview updated");
    else
        ksyslog(LOG_INFO, "Overview update interrupted");
    oversync_running = 0;
}

// With start_lock held: asks the thread to stop and reaps it.
static void stop_locked()
{
    oversync_enabled = 0;
    for (long left = 10 * stop_tick_ms; left > 0 && oversync_running; left -= STOP_SLICE_MS)
        ms_sleep(STOP_SLICE_MS);
    // The thread leaves at its next check, after at most one store call; the
    // stores may close only once it has, so wait for it to end.
    if (has_thread) {
        pthread_join(sync_thread, nullptr);
        has_thread = false;
    }
}

int init_oversync(int priority)
{
    std::lock_guard<std::mutex> guard(start_lock);
    stop_locked();
    if (oversync_running)
        return -1;
    oversync_priority = priority;
    oversync_enabled = 1;
    oversync_running = 1;
    if (start_thread(oversync_thread, nullptr, OVERSYNC_STACK, &sync_thread) != 0) {
        oversync_running = 0;
        oversync_enabled = 0;
        return -1;
    }
    has_thread = true;
    return 0;
}

int exit_oversync()
{
    std::lock_guard<std::mutex> guard(start_lock);
    stop_locked();
    return 0;
}

int debug_oversync(int on)
{
    oversync_verbose = on ? 1 : 0;
    return on;
}
