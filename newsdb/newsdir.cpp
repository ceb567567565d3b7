// News directory setting of the news database and the group path helper.
// The directory is set once at start-up, before any other thread runs.
#include "newsdb/newsdir.h"

#include <cstring>
#include <string>

#include "support/sizes.h"

static std::string newsdir = ".";

void set_newsdir(const char *dir)
{
    newsdir = dir ? dir : "";
}

const char *get_newsdir()
{
    return newsdir.c_str();
}

// A group name becomes path components: it must not be empty, hold a path
// separator, or make an empty, "." or ".." component.
static bool safe_group(const char *group)
{
    if (!*group)
        return false;
    const char *comp = group;
    for (const char *p = group;; p++) {
        if (*p == '/' || *p == '\\')
            return false;
        if (*p == '.' || *p == '\0') {
            size_t len = p - comp;
            if (len == 0)
                return false;
            if (len <= 2 && strncmp(comp, "..", len) == 0)
                return false;
            if (*p == '\0')
                break;
            comp = p + 1;
        }
    }
    return true;
}

char *group2path(char *dest, const char *root, const char *group)
{
    size_t rl = strlen(root), gl = strlen(group);
    if (rl + gl + 12 > (size_t)PATH_SIZE || !safe_group(group))
        return nullptr;
    memcpy(dest, root, rl);
    dest[rl] = '/';
    for (size_t i = 0; i < gl; i++)
        dest[rl + 1 + i] = group[i] == '.' ? '/' : group[i];
    dest[rl + 1 + gl] = '\0';
    return dest;
}
