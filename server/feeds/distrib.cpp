// Distribution decision: a chain of filters per feed site (local posts,
// moderation, size, cross-posting, hops, Path, Distribution, newsgroups), the
// first refusal ending that site's turn; a site that passes gets the article
// queued. No lock of its own; called by POST and IHAVE on the connection thread.
#include "server/feeds/distrib.h"

#include <cstdint>
#include <cstring>

#include "server/article.h"
#include "server/cfg.h"
#include "server/feeds/feeds.h"
#include "server/feeds/queues.h"
#include "server/words.h"
#include "support/match.h"
#include "support/platform.h"

// Applies every pattern to text in order ("!" patterns set 0, others 1).
static int apply_patterns(const char *text, const char *const *patterns, int decision)
{
    for (const char *const *p = patterns; *p; p++) {
        if ((*p)[0] == '!') {
            if (wildmat(text, *p + 1))
                decision = 0;
        } else if (wildmat(text, *p)) {
            decision = 1;
        }
    }
    return decision;
}

int match_site_groups(const article_record *art, const char *const *patterns, int initial)
{
    if (!patterns || !patterns[0])
        return initial;
    int decision = initial;
    // The decision carries from one filed group to the next.
    size_t nflags = art->group_flags.size();
    for (size_t i = 0; i < (size_t)art->groups_list.size(); i++) {
        if (i >= nflags || art->group_flags[i] != 'y')
            continue;
        decision = apply_patterns(art->groups_list[i], patterns, decision);
        if (decision)
            return decision;
    }
    if (art->special_group.empty())
        return decision;
    decision = apply_patterns(art->special_group.c_str(), patterns, decision);
    if (decision)
        return decision;
    const char *control = art->slots[H_CONTROL].value;
    if (!control)
        return 0;
    size_t skip;
    if (strncmp(control, "newgroup", 8) == 0)
        skip = 9;
    else if (strncmp(control, "rmgroup", 7) == 0)
        skip = 8;
    else
        return 0;
    const char *arg = strlen(control) < skip ? "" : control + skip;
    while (*arg == ' ' || *arg == '\t')
        arg++;
    return apply_patterns(arg, patterns, decision);
}

// 1 when at least one distribution of the article is wanted by the list.
static int wants_any(const word_list &wanted, const word_list &dists)
{
    for (const char *dist : dists) {
        if (want_distrib(wanted.items(), dist))
            return 1;
    }
    return 0;
}

// Traces a refusal under debug letter f; returns 0 (refused).
static int refuse(const char *fmt, const char *what) __attribute__((format(printf, 1, 0)));
static int refuse(const char *fmt, const char *what)
{
    if (debug_on(DEBUG_FEED))
        ksyslog(LOG_DEBUG, fmt, what);
    return 0;
}

// The filters of one site in order: 1 when the site takes the article.
static int site_takes(site_entry *site, article_record *art, int local, int local_decision)
{
    if (site->local_only && !local)
        return refuse("Not a local post for %s", site->name);
    if (site->moderated_only && site->unmoderated_only) {
        if (art->n_local == 0)
            return refuse("No valid group for %s", site->name);
    } else if (site->moderated_only) {
        if (art->n_moderated == 0)
            return refuse("No moderated group for %s", site->name);
    } else if (site->unmoderated_only) {
        if (art->n_moderated >= art->n_local)
            return refuse("No unmoderated group for %s", site->name);
    }
    if (site->max_size != 0) {
        if (art->size == 0) {
            long n = article_size(art, 0);
            art->size = n > INT32_MAX ? INT32_MAX : (int32_t)n;
        }
        if (art->size > site->max_size)
            return refuse("Article too large for %s", site->name);
    }
    if (site->max_groups != 0 && art->groups_list.size() > site->max_groups)
        return refuse("Too much crossposting for %s", site->name);
    if (site->max_hops != 0 && art->hops > site->max_hops)
        return refuse("Too many hops for %s", site->name);
    if (!site->ignore_path && in_list(site->name, art->path_list))
        return refuse("%s in path", site->name);
    for (const char *host : art->path_list) {
        if (in_list(host, site->exclusions))
            return refuse("%s in path", host);
    }
    if (art->dist_list.none()) {
        if (debug_on(DEBUG_DIST))
            ksyslog(LOG_DEBUG, "No distribution header");
        if (site->need_distribution)
            return refuse("%s needs distribution", site->name);
    } else if (!site->distributions.none()) {
        if (!wants_any(site->distributions, art->dist_list))
            return refuse("Unwanted distribution for %s", site->name);
    } else if (debug_on(DEBUG_DIST)) {
        ksyslog(LOG_DEBUG, "Accept any distribution");
    }
    if (!match_site_groups(art, site->subscriptions.items(), local_decision))
        return refuse("No groups for %s", site->name);
    return 1;
}

int distrib_art(article_record *art, int local)
{
    if (!art)
        return 0;
    int local_decision = match_site_groups(art, mysite.subscriptions.items(), 0);
    for (int i = 0; i < n_sites; i++) {
        if (site_takes(&sites[i], art, local, local_decision))
            send_to_site(&sites[i], art);
    }
    return 0;
}
