// Helpers of the server tests; the tests run one at a time, so the flag of
// the started history needs no lock.
#include "tests/testutil_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "server/article.h"
#include "server/cfg.h"
#include "tests/testutil.h"

static bool history_started = false;

void start_stores(const store_paths &paths)
{
    set_newsdir(paths.news.c_str());
    cfg_set_text(cfg.KORVANNEWSDIR, paths.news.c_str());
    const std::string spool = std::filesystem::path(paths.news).parent_path() / "spool";
    cfg_set_text(cfg.KORVANSPOOLDIR, spool.c_str());
    ASSERT_EQ(init_groupindex(paths.news.c_str(), 0), 0);
    ASSERT_EQ(init_active(paths.news.c_str()), 0);
    if (paths.groups.empty()) {
        ASSERT_GT(load_active(paths.active.c_str()), 0);
    } else {
        write_file(paths.active, paths.groups);
        ASSERT_EQ(load_active(paths.active.c_str()),
                  (int)std::count(paths.groups.begin(), paths.groups.end(), '\n'));
    }
    if (!paths.history.empty()) {
        ASSERT_EQ(init_history(paths.history.c_str(), 0), 0);
        history_started = true;
    }
}

void stop_stores()
{
    if (history_started)
        exit_history();
    history_started = false;
    exit_active();
    exit_groupindex();
}

void set_site_names(const std::string &seqf)
{
    cfg_set_text(cfg.KORVANPATHHOST, "korvan.test");
    cfg_set_text(cfg.KORVANNODENAME, "korvnode");
    cfg_set_text(cfg.KORVANJUNKGROUP, "junk");
    cfg_set_text(cfg.KORVANSEQF, seqf.c_str());
}

// Empties buf and adds text's lines; with folds a line that begins with a
// blank or a tab joins the one before it.
static void add_lines(linbuf *buf, const std::string &text, bool folds)
{
    linbuf_clear(buf);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (folds && buf->count > 0 && (line[0] == ' ' || line[0] == '\t'))
            linbuf_append(buf, line.c_str(), '\n');
        else
            linbuf_add(buf, line.c_str());
        start = end + 1;
    }
}

void set_lines(linbuf *buf, const std::string &text)
{
    add_lines(buf, text, false);
}

void set_header(linbuf *buf, const std::string &text)
{
    add_lines(buf, text, true);
}
