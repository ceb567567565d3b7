// The command table and dispatch: the rows the command families export, kept
// in name order (the HELP order) in one static table that start-up fills
// before the first connection thread and the connection threads then only
// read (no lock); the dispatcher that checks a line against its row; and the
// refusal helper of the handlers.
#include "server/conn/commands.h"
#include "server/cfg.h"
#include "support/platform.h"
#include "support/sostream.h"
#include <algorithm>
#include <stdarg.h>
#include <string.h>
#include <vector>

static std::vector<command_entry> command_table;
// For each first byte, the first row whose name begins with it (the rows of
// one first byte lie together, in name order); made again with each
// add_commands.
static unsigned short first_row[256];

static bool name_before(const command_entry &a, const command_entry &b)
{
    return strcmp(a.name, b.name) < 0;
}

// The row named word: looked for only among the rows of its first byte.
static const command_entry *find_command(const char *word)
{
    unsigned char first = (unsigned char)word[0];
    for (size_t i = first_row[first]; i < command_table.size(); i++) {
        const command_entry &row = command_table[i];
        if ((unsigned char)row.name[0] != first)
            break;
        if (strcmp(row.name, word) == 0)
            return &row;
    }
    return nullptr;
}

static void index_first_bytes()
{
    size_t row = 0;
    for (int b = 0; b < 256; b++) {
        while (row < command_table.size() && (unsigned char)command_table[row].name[0] < b)
            row++;
        first_row[b] = (unsigned short)row;
    }
}

int add_commands(command_rows rows)
{
    for (size_t i = 0; i < rows.size(); i++) {
        if (find_command(rows[i].name))
            return -1;
        for (size_t j = 0; j < i; j++)
            if (strcmp(rows[j].name, rows[i].name) == 0)
                return -1;
    }
    for (const command_entry &row : rows)
        command_table.insert(
            std::upper_bound(command_table.begin(), command_table.end(), row, name_before), row);
    index_first_bytes();
    return 0;
}

const command_entry *get_command_table(int *rows)
{
    if (rows)
        *rows = (int)command_table.size();
    return command_table.data();
}

int refuse_command(const client_entry *c, int code, std::string_view reply, int level,
                   const char *fmt, ...)
{
    SoStreamPrintf(c->sock, "%d %.*s\r\n", code, (int)reply.size(), reply.data());
    if (debug_on(DEBUG_CMD)) {
        va_list ap;
        va_start(ap, fmt);
        kvsyslog(level, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// --- Dispatch ----------------------------------------------------------------

namespace {
// One demand of a row, in the order they are checked: when the connection's
// permissions refuse it, the line logged (with the host) and the reply.
struct demand_check {
    unsigned bit;
    bool (*refuses)(const access_perms &p);
    const char *log_fmt;
    int code;
    const char *reply;
};
}

static const demand_check demand_checks[] = {
    {NEEDS_READ, [](const access_perms &p) { return !p.can_read; }, "%s: Illegal read access",
     502, "No permission to read, sorry."},
    {NEEDS_XFER, [](const access_perms &p) { return !p.can_xfer; }, "%s: Illegal xfer access",
     502, "No permission to transfer, sorry."},
    {NEEDS_POST, [](const access_perms &p) { return !p.can_post; }, "%s: Illegal post access",
     440, "No permission to post, sorry."},
    {POST_AUTH, [](const access_perms &p) { return p.post_needs_auth != 0; },
     "%s: Posting requires authentication", 480, "Authentication required for command."},
    {READ_AUTH, [](const access_perms &p) { return p.read_needs_auth != 0; },
     "%s: Reading requires authentication", 480, "Authentication required for command."},
};

// The first demand of the row that the connection does not meet, or nullptr.
static const demand_check *unmet_demand(const command_entry *row, const access_perms &p)
{
    for (const demand_check &d : demand_checks)
        if ((row->demands & d.bit) && d.refuses(p))
            return &d;
    return nullptr;
}

int dispatch_command(client_entry *c, int argc, char **argv)
{
    const char *word = argv[0];
    const command_entry *row = find_command(word);
    bool trace = debug_on(DEBUG_CMD);
    int rc = 0;

    if (!row) {
        if (trace)
            ksyslog(LOG_INFO, "%s: Command %s not implemented.", c->host, word);
        rc = SoStreamPrintf(c->sock, "%d Command not implemented.\r\n", 500);
    } else if (argc < row->min_args || argc > row->max_args) {
        if (trace)
            ksyslog(LOG_INFO, "%s: Bad syntax in %s", c->host, row->name);
        rc = SoStreamPrintf(c->sock, "%d Usage: %s%s.\r\n", 501, word, row->usage);
    } else if (const demand_check *d = unmet_demand(row, c->perms)) {
        ksyslog(LOG_INFO, d->log_fmt, c->host);
        rc = SoStreamPrintf(c->sock, "%d %s\r\n", d->code, d->reply);
    } else {
        row->handler(c, argc, argv);
    }
    return rc < 0 ? -1 : 0;
}
