// AUTHINFO USER and PASS: the login that changes the connection's own rights
// (its access_perms from the user access file). Runs on the connection's
// thread; the user name is written through set_client_user, the login counted
// with add_userentry, both under the client table's lock.
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/conn/commands.h"
#include "support/platform.h"
#include "support/sostream.h"
#include <ctype.h>
#include <string.h>
#include <string>

static void doxauthinfo(client_entry *c, int, char **argv)
{
    if (!c->perms.read_needs_auth && !c->perms.post_needs_auth) {
        SoStreamPrintf(c->sock, "%d Authorization already completed\r\n", 482);
        return;
    }
    for (char *s = argv[1]; *s; s++)
        *s = (char)toupper((unsigned char)*s);
    char user[CLIENT_USER_SIZE];
    get_client_user(c, user);
    if (strcmp(argv[1], "USER") == 0) {
        if (user[0]) {
            SoStreamPrintf(c->sock, "%d USER already specified\r\n", 482);
            return;
        }
        set_client_user(c, argv[2]);
        SoStreamPrintf(c->sock, "%d PASS required\r\n", 381);
    } else if (strcmp(argv[1], "PASS") == 0) {
        if (!user[0]) {
            SoStreamPrintf(c->sock, "%d USER required first\r\n", 482);
            return;
        }
        std::string path = cfg_text(runtime_text::KORVANUSERACCESSFILE);
        if (user_access(path.c_str(), user, argv[2], &c->perms) != 0) {
            ksyslog(LOG_ERR, "AUTHENTICATION ERROR %s@%s", user, c->host);
            SoStreamPrintf(c->sock, "%d Authentication error\r\n", 502);
            set_client_user(c, "");
        } else {
            SoStreamPrintf(c->sock, "%d Authentication accepted\r\n", 281);
            c->logged_in = add_userentry(c->addr, c->host, user) == 0;
        }
    } else {
        SoStreamPrintf(c->sock, "%d Usage: AUTHINFO USER|PASS user|password.\r\n", 501);
    }
}

static const command_entry authinfo_rows[] = {
    {.name = "AUTHINFO", .min_args = 3, .max_args = 3, .demands = 0,
     .handler = doxauthinfo, .usage = " USER|PASS user|password."},
};
const command_rows authinfo_commands{authinfo_rows};
