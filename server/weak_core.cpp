// Weak placeholders for the commands, checks and start-up steps that other
// server components provide; each real definition overrides its placeholder
// at link time. A command not yet built answers 500 as an unknown one does.
#include "server/cfg.h"
#include "server/clientab.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/core_ext.h"
#include "support/platform.h"
#include "support/sostream.h"
#include <strings.h>
#include <string.h>

#define WEAK __attribute__((weak))

static void not_built(client_entry *c)
{
    SoStreamPrintf(c->sock, "%d Command not implemented.\r\n", 500);
}

#define PLACEHOLDER(name) \
    WEAK void name(client_entry *c, int, char **) { not_built(c); }

PLACEHOLDER(ahbs)
PLACEHOLDER(dodate)
PLACEHOLDER(group)
PLACEHOLDER(ihave)
PLACEHOLDER(nextlast)
PLACEHOLDER(list)
PLACEHOLDER(listgroup)
PLACEHOLDER(newgroups)
PLACEHOLDER(newnews)
PLACEHOLDER(post)
PLACEHOLDER(uwant)
PLACEHOLDER(xbatch)
PLACEHOLDER(xgtitle)
PLACEHOLDER(xhdr)
PLACEHOLDER(doxover)
PLACEHOLDER(xpat)
PLACEHOLDER(xpath)
PLACEHOLDER(xrover)

// Without the access files every host gets the local rule: the local machine
// with every right, any other host refused; no login succeeds.
WEAK int host_access(const char *, const char *host, uint32_t addr, access_perms *perms)
{
    memset(perms, 0, sizeof *perms);
    if (addr_is_local(addr) || strcasecmp(host, "localhost") == 0 ||
        strcasecmp(host, cfg.KORVANHOSTNAME) == 0) {
        perms->can_post = perms->can_read = perms->can_xfer = 1;
        return 0;
    }
    ksyslog(LOG_WARNING, "Remote access of %s denied", host);
    return -1;
}

WEAK int user_access(const char *path, const char *, const char *, access_perms *)
{
    ksyslog(LOG_ERR, "%s not found, access denied", path);
    return -1;
}

// The control channel: nothing to serve until it is built.
WEAK void receive_cmd(void *) {}

WEAK int init_artque(const char *, const char *) { return 0; }
WEAK void exit_artque() {}
WEAK int read_mailpaths(const char *) { return 0; }
WEAK int read_groupdistrib(const char *) { return 0; }
WEAK int read_newsfeeds(const char *) { return 0; }
WEAK int exit_oversync() { return 0; }
WEAK int debug_oversync(int on) { return on; }
