// Group selection and moving through a group: GROUP, LISTGROUP, NEXT and
// LAST. They change the reader state of the connection's own client_entry
// (no lock); the active store and the group index lock inside their calls.
// Called by the command dispatcher on the connection's thread.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <memory>


#include "newsdb/active.h"
#include "newsdb/artspool.h"
#include "newsdb/groupindex.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/reader/reader_commands.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"

// Selects the group for the connection, replying to a refusal (which leaves
// the earlier selection alone). On success the group's first article becomes
// the current article (none in an empty group), and the active store's count,
// low and high numbers go through the pointers.
static int select_group(client_entry *c, const char *name, int32_t *count, int32_t *low,
                        int32_t *high)
{
    if (!valid_newsgroup(name)) {
        SoStreamPrintf(c->sock, "%d Invalid group name (bad format).\r\n", 411);
        ksyslog(LOG_INFO, "%s: Tried to access %s", c->host, name);
        return -1;
    }
    if (c->perms.read_groups && !ngmatch(name, c->perms.read_groups)) {
        SoStreamPrintf(c->sock, "%d You're not allowed to read %s, sorry.\r\n", 502, name);
        ksyslog(LOG_INFO, "%s: Tried to access %s", c->host, name);
        return -1;
    }
    if (query_active(name, count, low, high) == 0)
        return refuse_command(c, 411, "Invalid group name (not in active).", LOG_INFO,
                              "%s: Requests unknown group %s", c->host, name);
    // The news directory and the name must leave room for the overview file.
    if (strlen(name) >= sizeof c->group || !spool_group_selectable(name)) {
        SoStreamPrintf(c->sock, "%d Invalid group name (bad format).\r\n", 411);
        ksyslog(LOG_INFO, "%s: Tried to access %s", c->host, name);
        return -1;
    }
    strcpy(c->group, name);
    c->groups_selected++;
    c->in_group = 1;
    c->curart = *count > 0 ? *low : 0;
    c->list_size = -1;
    return 0;
}

// Puts n and a blank at p; the end.
static char *put_number(char *p, int32_t n)
{
    p = std::to_chars(p, p + 11, n).ptr;
    *p++ = ' ';
    return p;
}

static void group(client_entry *c, int, char **argv)
{
    int32_t count = 0, low = 0, high = 0;
    if (select_group(c, argv[1], &count, &low, &high) != 0)
        return;
    // "211 count low high name" CR LF, put together in place: three numbers
    // of at most 11 characters and a name shorter than c->group fit.
    char line[4 + 3 * 12 + sizeof c->group + 2];
    memcpy(line, "211 ", 4);
    char *p = put_number(put_number(put_number(line + 4, count), low), high);
    size_t len = strlen(c->group);
    memcpy(p, c->group, len);
    p += len;
    *p++ = '\r';
    *p++ = '\n';
    SoStreamWrite(c->sock, line, (size_t)(p - line));
}

// Sends the numbers one per line, gathered into blocks for the socket layer.
// false when a block could not be sent.
static bool send_numbers(int sock, const int32_t *nums, int n)
{
    constexpr size_t BLOCK = 65536;
    thread_local std::unique_ptr<char[]> block;
    if (!block)
        block.reset(new char[BLOCK]);
    char *b = block.get();
    size_t used = 0;
    for (int i = 0; i < n; i++) {
        used = (size_t)(std::to_chars(b + used, b + BLOCK, (long)nums[i]).ptr - b);
        b[used++] = '\r';
        b[used++] = '\n';
        if (BLOCK - used < 16 || i == n - 1) {
            if (SoStreamWrite(sock, b, used) < 0)
                return false;
            used = 0;
        }
    }
    return true;
}

static void listgroup(client_entry *c, int argc, char **argv)
{
    if (argc > 1) {
        c->in_group = 0;
        int32_t count, low, high;
        if (select_group(c, argv[1], &count, &low, &high) != 0)
            return;
    }
    int32_t *nums = nullptr;
    int n = c->in_group ? groupindex_numbers(c->group, &nums) : -1;
    if (n < 0) {
        c->in_group = 0;
        refuse_command(c, 412, "You are not currently in a newsgroup.", LOG_INFO,
                       "%s: No newsgroup selected", c->host);
        return;
    }
    // With or without a name, the listed group's first article is current.
    c->list_size = n;
    c->curart = n > 0 ? nums[0] : 0;
    SoStreamPrintf(c->sock, "%d %d %ld %ld %s\r\n", 211, n, n > 0 ? (long)nums[0] : 0L,
                   n > 0 ? (long)nums[n - 1] : 0L, c->group);
    send_numbers(c->sock, nums, n);
    SoStreamPuts(c->sock, ".\r\n");
    free(nums);
}

static void nextlast(client_entry *c, int, char **argv)
{
    bool next = argv[0][0] == 'N';
    int code = next ? 421 : 422;
    const char *which = next ? "next" : "previous";
    if (c->curart == 0) {
        SoStreamPrintf(c->sock, "%d No current article selected.\r\n", 420);
        return;
    }
    if (!c->in_group) {
        SoStreamPrintf(c->sock, "%d You are not currently in a newsgroup.\r\n", 412);
        return;
    }
    // Below a negative current number there is nothing (the cache would give
    // the group's last article for any number not above 0).
    int32_t found = next ? groupindex_next(c->group, c->curart)
                  : c->curart > 0 ? groupindex_prev(c->group, c->curart) : 0;
    if (found == 0) {
        SoStreamPrintf(c->sock, "%d No %s article to retrieve.\r\n", code, which);
        return;
    }
    c->curart = found;
    char msgid[MSGID_BUFSIZE];
    FILE *art = openartbynum(c->group, found, msgid);
    if (!art) {
        SoStreamPrintf(c->sock, "%d No %s article to retrieve.\r\n", code, which);
        return;
    }
    fclose(art);
    SoStreamPrintf(c->sock, "%d %ld %s Article retrieved; request text separately.\r\n", 223,
                   (long)found, msgid);
}

static const command_entry group_rows[] = {
    {.name = "GROUP", .min_args = 2, .max_args = 2, .demands = READ_AUTH | NEEDS_READ,
     .handler = group, .usage = " newsgroup"},
    {.name = "LAST", .min_args = 1, .max_args = 1, .demands = READ_AUTH | NEEDS_READ,
     .handler = nextlast, .usage = ""},
    {.name = "LISTGROUP", .min_args = 1, .max_args = 2, .demands = READ_AUTH | NEEDS_READ,
     .handler = listgroup, .usage = " [newsgroup]"},
    {.name = "NEXT", .min_args = 1, .max_args = 1, .demands = READ_AUTH | NEEDS_READ,
     .handler = nextlast, .usage = ""},
};
const command_rows group_commands{group_rows};
