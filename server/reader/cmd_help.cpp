// HELP, MODE and SLAVE: the command list from the command table, and the two
// greetings that say whether the connection may post. Connection thread only;
// no state.
#include "server/reader/reader_commands.h"
#include "support/sostream.h"

static void help(client_entry *c, int, char **)
{
    SoStreamPrintf(c->sock, "%d This server accepts the following commands:\r\n", 100);
    int rows = 0;
    const command_entry *table = get_command_table(&rows);
    for (int i = 0; i < rows; i++) {
        SoStreamPuts(c->sock, table[i].name);
        SoStreamPuts(c->sock, table[i].usage);
        SoStreamPuts(c->sock, "\r\n");
    }
    SoStreamPuts(c->sock, ".\r\n");
}

static void domode(client_entry *c, int, char **)
{
    if (c->perms.can_post)
        SoStreamPrintf(c->sock, "%d Hello, you can%s post.\r\n", 200, "");
    else
        SoStreamPrintf(c->sock, "%d Hello, you can%s post.\r\n", 201, "'t");
}

static void slave(client_entry *c, int, char **)
{
    SoStreamPrintf(c->sock, "%d I don't support masochism.\r\n", 202);
}

static const command_entry help_rows[] = {
    {.name = "HELP", .min_args = 1, .max_args = 99, .demands = 0,
     .handler = help, .usage = ""},
    {.name = "MODE", .min_args = 2, .max_args = 2, .demands = 0,
     .handler = domode, .usage = " [READER|QUERY]"},
    {.name = "SLAVE", .min_args = 1, .max_args = 99, .demands = 0,
     .handler = slave, .usage = ""},
};
const command_rows help_commands{help_rows};
