// Distribution decision: for every accepted article, decides site by site of
// the feed site table whether the site takes it, and queues it (send_to_site).
// Takes no lock of its own: site fields are fixed after start-up and the
// article belongs to the calling connection thread. Called by POST and IHAVE.
#pragma once
struct article_record;

// Offers the article to every site of `sites` in table order; local is 1 for a
// post to this server, 0 for a transfer. Fills article->size when a site has a
// size limit and no size is recorded. Always returns 0.
int distrib_art(article_record *article, int local);

// The newsgroup decision of one NULL-terminated pattern list (nullptr or
// empty: initial): the
// filed groups, then the special group, then the argument of a newgroup or
// rmgroup Control value. 0 refuses, not 0 takes.
int match_site_groups(const article_record *article, const char *const *patterns, int initial);
