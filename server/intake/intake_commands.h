// The commands through which articles come in: each file of handlers keeps
// them static and exports its rows here; the program's start-up adds them to
// the command table (server/conn/commands.h). No state.
#pragma once
#include "server/conn/commands.h"

extern const command_rows transfer_commands;  // IHAVE POST UWANT (cmd_transfer.cpp)
extern const command_rows xbatch_commands;    // XBATCH (cmd_xbatch.cpp)
