// Weak placeholders for the control handlers of settings, groups, sites and
// resources; each real definition overrides its placeholder at link time.
// Until then those letters answer as a letter that is not built does.
#include "server/control.h"

#define WEAK __attribute__((weak))
#define CTRL_PLACEHOLDER(name) \
    WEAK const char *name(char **, const char *) { return "1 Not implemented"; }

CTRL_PLACEHOLDER(ctrl_add_history)
CTRL_PLACEHOLDER(ctrl_not_implemented)
CTRL_PLACEHOLDER(ctrl_cancel)
CTRL_PLACEHOLDER(ctrl_change_group)
CTRL_PLACEHOLDER(ctrl_drop_site)
CTRL_PLACEHOLDER(ctrl_flush_site)
CTRL_PLACEHOLDER(ctrl_checkpoint)
CTRL_PLACEHOLDER(ctrl_newgroup)
CTRL_PLACEHOLDER(ctrl_set_parameter)
CTRL_PLACEHOLDER(ctrl_rmgroup)
CTRL_PLACEHOLDER(ctrl_oversync_mode)
CTRL_PLACEHOLDER(ctrl_host_entry)
CTRL_PLACEHOLDER(ctrl_user_entry)
CTRL_PLACEHOLDER(ctrl_resources)
CTRL_PLACEHOLDER(ctrl_kick)
CTRL_PLACEHOLDER(ctrl_group_entry)
