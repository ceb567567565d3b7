// HELP, MODE and SLAVE: the command list from the command table, and the two
// greetings that say whether the connection may post. Connection thread only;
// no state.
#include "server/conn/commands.h"
#include "support/sostream.h"

void help(client_entry *c, int, char **)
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

void domode(client_entry *c, int, char **)
{
    if (c->perms.can_post)
        SoStreamPrintf(c->sock, "%d Hello, you can%s post.\r\n", 200, "");
    else
        SoStreamPrintf(c->sock, "%d Hello, you can%s post.\r\n", 201, "'t");
}

void slave(client_entry *c, int, char **)
{
    SoStreamPrintf(c->sock, "%d I don't support masochism.\r\n", 202);
}
