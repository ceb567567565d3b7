// Wildcard matching for every pattern of the server (access files, group lists,
// feed subscriptions, XPAT, NEWNEWS). Patterns come from clients, so matching is
// iterative: a star only remembers where to resume, giving O(text x pattern)
// time and constant stack whatever the number of stars. No state, no allocation.
#include "support/match.h"

#include <ctype.h>
#include <string.h>

typedef unsigned char uchar;

// Matches the class whose text starts after "[" against c. The pattern ends at
// pend (an unclosed class is closed there). Returns the pattern position after
// the class; *hit tells whether c matched.
static const uchar *match_class(const uchar *p, const uchar *pend, uchar c, bool *hit)
{
    bool negate = false;
    if (p < pend && *p == '^') {
        negate = true;
        p++;
    }
    bool found = false;
    bool first = true;
    while (p < pend && (first || *p != ']')) {
        uchar lo = *p++;
        first = false;
        if (p + 1 < pend && *p == '-' && p[1] != ']') {
            uchar hi = p[1];
            p += 2;
            if (lo <= c && c <= hi)
                found = true;
        } else if (lo == c) {
            found = true;
        }
    }
    if (p < pend)
        p++;                         // the closing "]"
    *hit = found != negate;
    return p;
}

// One pattern token against the text byte c: sets *next to the pattern after
// the token and gives whether the byte matched. "*" is handled by the caller.
static bool match_token(const uchar *p, const uchar *pend, uchar c, const uchar **next)
{
    switch (*p) {
    case '?':
        *next = p + 1;
        return true;
    case '[': {
        bool hit;
        *next = match_class(p + 1, pend, c, &hit);
        return hit;
    }
    case '\\':
        if (p + 1 == pend) {         // a trailing backslash matches nothing
            *next = pend;
            return false;
        }
        p++;
        [[fallthrough]];
    default:
        *next = p + 1;
        return tolower(*p) == tolower(c);
    }
}

// The full wildcard language; 1, 0 or -1 as wildmat_core documents.
static int wild_range(const uchar *t, const uchar *p, const uchar *pend)
{
    const uchar *star_p = nullptr;   // pattern after the last star
    const uchar *star_t = nullptr;   // text where that star's run ends now
    for (;;) {
        if (p < pend && *p == '*') {
            while (p < pend && *p == '*')
                p++;
            if (p == pend)
                return 1;
            if (!*t)
                return -1;
            star_p = p;
            star_t = t;
            continue;
        }
        if (p == pend) {
            if (!*t)
                return 1;
        } else {
            if (!*t)
                return -1;           // no later start of a star's run can help
            const uchar *next;
            if (match_token(p, pend, *t, &next)) {
                p = next;
                t++;
                continue;
            }
        }
        if (!star_p)
            return 0;
        // Let the last star take one more byte and retry the rest from there.
        star_t++;
        if (!*star_t)
            return -1;
        t = star_t;
        p = star_p;
    }
}

int wildmat_core(const char *text, const char *pattern)
{
    const uchar *p = (const uchar *)pattern;
    return wild_range((const uchar *)text, p, p + strlen(pattern));
}

int wildmat(const char *text, const char *pattern)
{
    if (pattern[0] == '*' && pattern[1] == '\0')
        return 1;
    return wildmat_core(text, pattern) == 1;
}

int ngmatch(const char *group, const char *list)
{
    if (!list || !*list)
        return 1;
    const uchar *g = (const uchar *)group;
    int result = 0;
    const char *item = list;
    while (*item) {
        const char *end = strchr(item, ',');
        if (!end)
            end = item + strlen(item);
        bool negated = *item == '!';
        const uchar *p = (const uchar *)item + (negated ? 1 : 0);
        if (wild_range(g, p, (const uchar *)end) == 1) {
            if (negated)
                return 0;
            result = 1;
        }
        if (!*end)
            break;
        item = end + 1;              // a comma at the very end adds no item
    }
    return result;
}

int restreql(const char *pattern, const char *text)
{
    const uchar *p = (const uchar *)pattern;
    const uchar *t = (const uchar *)text;
    const uchar *star_p = nullptr;
    const uchar *star_t = nullptr;
    for (;;) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            if (!*p)
                return 1;
            star_p = p;
            star_t = t;
            continue;
        }
        if (!*p) {
            if (!*t)
                return 1;
        } else {
            if (!*t)
                return 0;
            if (*p == *t) {
                p++;
                t++;
                continue;
            }
        }
        if (!star_p || !*star_t)
            return 0;
        t = ++star_t;
        p = star_p;
    }
}
