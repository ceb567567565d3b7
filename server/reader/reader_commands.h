// The reader command families: each file of handlers keeps them static and
// exports its rows here; the program's start-up adds them to the command
// table (server/conn/commands.h). No state.
#pragma once
#include "server/conn/commands.h"

extern const command_rows article_commands;   // ARTICLE BODY HEAD STAT (cmd_article.cpp)
extern const command_rows group_commands;     // GROUP LAST LISTGROUP NEXT (cmd_group.cpp)
extern const command_rows help_commands;      // HELP MODE SLAVE (cmd_help.cpp)
extern const command_rows list_commands;      // DATE LIST XGTITLE (cmd_list.cpp)
extern const command_rows newnews_commands;   // NEWGROUPS NEWNEWS (cmd_newnews.cpp)
extern const command_rows over_commands;      // XHDR XOVER XPAT XPATH XROVER (cmd_over.cpp)
