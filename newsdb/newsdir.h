// The one setting the news database reads: the news directory, set by the
// server before any store opens. Also the group directory path helper.
#pragma once

void set_newsdir(const char *dir);
const char *get_newsdir();

// Writes root, "/" and the group name with every "." turned into "/" into
// dest (PATH_SIZE bytes) and returns dest; returns NULL and writes nothing
// when strlen(root) + strlen(group) + 12 > PATH_SIZE, or when the name could
// leave the root (empty, a leading or doubled ".", a "/" or "\", "..").
char *group2path(char *dest, const char *root, const char *group);
