// The newest-article cache as readers meet it through openartlink: a cached
// file is never served after it was removed, replaced or rewritten, old
// files stay out, and the bound holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "newsdb/artcache.h"
#include "newsdb/artspool.h"
#include "newsdb/newsdir.h"
#include "tests/testutil.h"

namespace {

struct Cache : ::testing::Test {
    TempDir tmp;
    std::string news = tmp / "news";
    std::string path = news + "/g/1";
    void SetUp() override
    {
        set_newsdir(news.c_str());
        artcache_clear();
    }
    void TearDown() override { artcache_clear(); }
};

// What openartlink gives for path: its text, or "(none)".
std::string read_article(const std::string &path)
{
    FILE *f = openartlink(path.c_str());
    if (!f)
        return "(none)";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

TEST_F(Cache, ChangedFilesAreNeverServedFromIt)
{
    const std::string first = "Subject: one\n\nfirst body\n";
    struct Case {
        const char *what;
        void (*change)(const std::string &path);
        const char *after;   // nullptr: the file is gone
    };
    const Case cases[] = {
        {"removed from outside", [](const std::string &p) { unlink(p.c_str()); }, nullptr},
        {"replaced by another of the same size",
         [](const std::string &p) {
             write_file(p + ".new", "Subject: two\n\nsecond body\n");
             rename((p + ".new").c_str(), p.c_str());
         },
         "Subject: two\n\nsecond body\n"},
        {"rewritten in place, longer",
         [](const std::string &p) { write_file(p, "Subject: one\n\nfirst body, longer\n"); },
         "Subject: one\n\nfirst body, longer\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        artcache_clear();
        write_file(path, first);
        ASSERT_EQ(read_article(path), first);
        ASSERT_GT(artcache_bytes(), 0u);   // kept
        ASSERT_EQ(read_article(path), first);
        c.change(path);
        EXPECT_EQ(read_article(path), c.after ? c.after : "(none)");
    }

    // A stub is followed each time: its stored copy's removal shows too.
    write_file(news + "/g/2", "Subject: copy\n\nbody\n");
    write_file(news + "/h/1", "X-Linked: g:2\nSubject: copy\n\n");
    EXPECT_EQ(read_article(news + "/h/1"), "Subject: copy\n\nbody\n");
    unlink((news + "/g/2").c_str());
    EXPECT_EQ(read_article(news + "/h/1"), "Subject: copy\n\n");

    // A removal the server makes itself frees the entry.
    artcache_clear();
    write_file(path, first);
    read_article(path);
    artcache_drop(path.c_str());
    EXPECT_EQ(artcache_bytes(), 0u);
}

TEST_F(Cache, OnlyNewFilesAndWithinTheBound)
{
    write_file(path, "Subject: old\n\nbody\n");
    struct timespec old[2] = {{time(nullptr) - ARTCACHE_NEW_SECONDS - 60, 0},
                              {time(nullptr) - ARTCACHE_NEW_SECONDS - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(read_article(path), "Subject: old\n\nbody\n");
    EXPECT_EQ(artcache_bytes(), 0u);

    const std::string body(60000, 'b');
    size_t files = ARTCACHE_BYTES / body.size() + 20;
    for (size_t i = 0; i < files; i++) {
        std::string p = news + "/big/" + std::to_string(i);
        write_file(p, "Subject: big\n\n" + body);
        read_article(p);
        ASSERT_LE(artcache_bytes(), ARTCACHE_BYTES);
    }
    EXPECT_GT(artcache_bytes(), ARTCACHE_BYTES / 2);
    // The newest stay, the first ones went; both still read right.
    EXPECT_EQ(read_article(news + "/big/0"), "Subject: big\n\n" + body);
    EXPECT_EQ(read_article(news + "/big/" + std::to_string(files - 1)), "Subject: big\n\n" + body);
}

}  // namespace
