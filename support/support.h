// The support library in one include: platform layer, stream sockets, sizes,
// text files and settings, file helpers, wildcard matching, splitters, dates.
#pragma once
#include "support/sizes.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "support/textfile.h"
#include "support/files.h"
#include "support/match.h"
#include "support/split.h"
#include "support/dates.h"
