// Article spool: references and path lists (and the names they may not
// take), the files references name, whole-file writes that replace an old
// file, stubs that lead to their stored copy, removal, and the listing of a
// group's article files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "newsdb/artspool.h"
#include "newsdb/spool.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

namespace {

struct SpoolDir : ::testing::Test {
    LogCapture logged;
    TempDir tmp;
    std::string news = tmp / "news";
    void SetUp() override { set_newsdir(news.c_str()); }
    void TearDown() override { set_spool_anonymous(1); }
};

std::string all_of(FILE *f)
{
    std::string out;
    int c;
    while ((c = getc(f)) != EOF)
        out += (char)c;
    fclose(f);
    return out;
}

TEST(SpoolRef, ParsesOnlyNamesThatStayInTheSpool)
{
    struct Case { const char *text; bool ok; const char *group; long number; };
    const Case cases[] = {
        {"comp.os.misc:1234", true, "comp.os.misc", 1234},
        {"alt.test:0", true, "alt.test", 0},
        {"g:4294967295", true, "g", 4294967295L},
        {"g:12345678901", false, "", 0},      // more than ten digits
        {"g:", false, "", 0},
        {":12", false, "", 0},
        {"g:1a", false, "", 0},
        {"g12", false, "", 0},
        {"a:b:12", false, "", 0},             // a colon in the name
        {"..:1", false, "", 0},
        {".g:1", false, "", 0},
        {"g.:1", false, "", 0},
        {"a..b:1", false, "", 0},
        {"a/b:1", false, "", 0},
        {"a\\b:1", false, "", 0},
        {"a,b:1", false, "", 0},
        {"a b:1", false, "", 0},
        {"a\tb:1", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        spool_ref ref;
        ASSERT_EQ(parse_spool_ref(c.text, strlen(c.text), &ref), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(ref.group, c.group);
        EXPECT_EQ(ref.number, c.number);
        EXPECT_EQ(spool_ref_text(ref), c.text);
    }
    // Only len bytes are read.
    spool_ref ref;
    ASSERT_TRUE(parse_spool_ref("g:12,h:3", 4, &ref));
    EXPECT_EQ(ref.number, 12);
}

TEST(SpoolRef, PathListsRoundTripAndStopAtARefusedEntry)
{
    struct Case { const char *list; int rc; std::vector<std::string> texts; };
    const Case cases[] = {
        {"", 0, {}},
        {"comp.os.misc:12,alt.test:3", 0, {"comp.os.misc:12", "alt.test:3"}},
        {"junk:5 trailing", 0, {"junk:5"}},   // the field ends at a blank
        {"a:1,,b:2", -1, {"a:1"}},
        {"a:1,", -1, {"a:1"}},
        {",a:1", -1, {}},
        {"a:1,../x:2,b:3", -1, {"a:1"}},
        {"../x:2,b:3", -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<spool_ref> refs = {spool_ref{"old", 1}};
        EXPECT_EQ(parse_path_list(c.list, &refs), c.rc);
        std::vector<std::string> texts;
        for (const spool_ref &r : refs)
            texts.push_back(spool_ref_text(r));
        EXPECT_EQ(texts, c.texts);
        if (c.rc == 0 && !strchr(c.list, ' ')) {
            EXPECT_EQ(format_path_list(refs), c.list);
        }
        // The first entry alone, as the list's reader takes it.
        spool_ref first{"old", 1};
        EXPECT_EQ(parse_first_ref(c.list, &first), !c.texts.empty());
        EXPECT_EQ(spool_ref_text(first), c.texts.empty() ? "old:1" : c.texts[0]);
    }
}

TEST_F(SpoolDir, PathsOfReferences)
{
    EXPECT_EQ(spool_relpath(spool_ref{"comp.os.misc", 12}), "comp/os/misc/12");
    EXPECT_EQ(spool_relpath(spool_ref{"../etc", 1}), "");
    std::string path;
    ASSERT_TRUE(spool_path(spool_ref{"alt.test", 3}, &path));
    EXPECT_EQ(path, news + "/alt/test/3");
    // The same group again, another, a refused one between, and another news
    // directory: each path is the group's own.
    for (const char *group : {"alt.test", "alt.x", "a..b", "alt.test"}) {
        std::string want = strcmp(group, "a..b") == 0 ? "" : news + "/" + spool_relpath({group, 40});
        path.clear();
        EXPECT_EQ(spool_path(spool_ref{group, 40}, &path), !want.empty()) << group;
        EXPECT_EQ(path, want) << group;
    }
    set_newsdir("/other");
    ASSERT_TRUE(spool_path(spool_ref{"alt.test", 3}, &path));
    EXPECT_EQ(path, "/other/alt/test/3");
    set_newsdir(news.c_str());
    EXPECT_FALSE(spool_path(spool_ref{"a/b", 3}, &path));
    EXPECT_FALSE(spool_path(spool_ref{std::string(300, 'g'), 3}, &path));
    // A short number leaves no more room than the group's directory has: a
    // file is named only in a group whose directory group2path gives.
    for (size_t len : {PATH_SIZE - 12 - news.size(), PATH_SIZE - 11 - news.size()}) {
        std::string group(len, 'g');
        char groupdir[PATH_SIZE];
        bool fits = group2path(groupdir, news.c_str(), group.c_str()) != nullptr;
        EXPECT_EQ(spool_path(spool_ref{group, 1}, &path), fits) << len;
        EXPECT_EQ(spool_write(spool_ref{group, 1}, "t\n") >= 0, fits) << len;
    }
    char dir[PATH_SIZE];
    ASSERT_NE(spool_groupdir(dir, "alt.test"), nullptr);
    EXPECT_EQ(std::string(dir), news + "/alt/test");
    EXPECT_TRUE(spool_group_selectable("alt.test"));
    EXPECT_FALSE(spool_group_selectable(std::string(255, 'g').c_str()));
    // Selectable while its directory leaves the room group2path keeps.
    for (size_t len : {PATH_SIZE - 13 - news.size(), PATH_SIZE - 12 - news.size(),
                       PATH_SIZE - 11 - news.size()}) {
        std::string group(len, 'g');
        char groupdir[PATH_SIZE];
        bool fits = group2path(groupdir, news.c_str(), group.c_str()) != nullptr;
        EXPECT_EQ(spool_group_selectable(group.c_str()), fits) << len;
        EXPECT_EQ(fits, len + news.size() + 12 <= PATH_SIZE) << len;
    }
    EXPECT_FALSE(spool_group_selectable("a..b"));
}

TEST_F(SpoolDir, WritesWholeFilesBothWaysAndReplacesAnOldOne)
{
    for (int anonymous : {1, 0}) {
        SCOPED_TRACE(anonymous);
        set_spool_anonymous(anonymous);
        spool_ref ref{"alt.test", 7 + anonymous};
        std::string path;
        ASSERT_TRUE(spool_path(ref, &path));
        ASSERT_EQ(spool_write(ref, "old text\n"), 9);     // the directories are made
        ASSERT_EQ(spool_write(ref, "Subject: x\n\nbody\n"), 17);
        EXPECT_EQ(read_file(path), "Subject: x\n\nbody\n");
        std::string text;
        ASSERT_EQ(spool_read(ref, &text), 0);
        EXPECT_EQ(text, "Subject: x\n\nbody\n");
        EXPECT_TRUE(spool_present(ref));
    }
    // No temporary is left behind.
    std::vector<std::pair<int32_t, long>> files;
    ASSERT_EQ(list_groupdir("alt.test", &files), 0);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_FALSE(file_exists(news + "/alt/test/.7.tmp"));
    EXPECT_EQ(spool_write(spool_ref{"../x", 1}, "t\n"), -1);
    EXPECT_TRUE((logged.count("File name too long") > 0));
}

// What spool_fetch gives for ref: the text, or "rc" and its code.
std::string fetched(const spool_ref &ref)
{
    const char *data = nullptr;
    size_t len = 0;
    int rc = spool_fetch(ref, &data, &len);
    return rc == 1 ? std::string(data, len) : "rc " + std::to_string(rc);
}

// A reader's thread keeps the group's directory open between fetches; what
// it is told must follow the spool as it is now, also when the directory is
// removed and made again, or the news directory moves.
TEST_F(SpoolDir, FetchesFollowTheDirectoryAsItIsNow)
{
    // A group whose directory lies below this one's, read first by a thread
    // of its own (one that has read nothing before).
    spool_ref one{"alt.test", 1}, two{"alt.test", 2}, below{"alt.test.and.a.longer.name", 1};
    ASSERT_GT(spool_write(one, "one\n"), 0);
    ASSERT_GT(spool_write(two, "two\n"), 0);
    ASSERT_GT(spool_write(below, "below\n"), 0);
    std::thread([&] {
        EXPECT_EQ(fetched(below), "below\n");
        EXPECT_EQ(fetched(one), "one\n");
        EXPECT_EQ(fetched(two), "two\n");   // the thread keeps the directory from here on
        EXPECT_EQ(fetched(one), "one\n");
    }).join();
    EXPECT_EQ(fetched(one), "one\n");
    EXPECT_EQ(fetched(two), "two\n");
    ASSERT_EQ(spool_remove(two, spool_removal::now_logged), 0);
    EXPECT_EQ(fetched(two), "rc -1");

    // Removed by hand and made again by the next filing.
    std::filesystem::remove_all(news + "/alt/test");
    EXPECT_EQ(fetched(one), "rc -1");
    ASSERT_GT(spool_write(one, "one again\n"), 0);
    EXPECT_EQ(fetched(one), "one again\n");
    ASSERT_GT(spool_write(two, "two again\n"), 0);
    EXPECT_EQ(fetched(two), "two again\n");

    // Another group between two fetches, then another news directory.
    spool_ref other{"alt.other", 1};
    ASSERT_GT(spool_write(other, "other\n"), 0);
    EXPECT_EQ(fetched(other), "other\n");
    EXPECT_EQ(fetched(one), "one again\n");
    std::string moved = tmp / "moved";
    set_newsdir(moved.c_str());
    EXPECT_EQ(fetched(one), "rc -1");
    ASSERT_GT(spool_write(one, "moved\n"), 0);
    EXPECT_EQ(fetched(one), "moved\n");

    // A stub whose copy lies in another group, read between the group's
    // other articles.
    ASSERT_GT(spool_write(other, "Subject: copy\n\nbody\n"), 0);
    ASSERT_GT(spool_write(two, spool_stub_line(other) + "Subject: copy\n\n"), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(fetched(two), "Subject: copy\n\nbody\n");
        EXPECT_EQ(fetched(one), "moved\n");
    }
}

// With every descriptor taken, the kept directory is given back for the
// article's file.
TEST_F(SpoolDir, FetchesGiveTheKeptDirectoryBackForTheirFile)
{
    spool_ref one{"alt.fds", 1}, two{"alt.fds", 2};
    ASSERT_GT(spool_write(one, "one\n"), 0);
    ASSERT_GT(spool_write(two, "two\n"), 0);
    EXPECT_EQ(fetched(one), "one\n");
    EXPECT_EQ(fetched(two), "two\n");      // the directory is kept from here on
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    struct rlimit low = saved;
    low.rlim_cur = (rlim_t)probe + 8;
    close(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    taken.reserve(64);
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        taken.push_back(fd);
    std::string first = fetched(one), second = fetched(two);   // nothing else meanwhile
    for (int fd : taken)
        close(fd);
    EXPECT_EQ(first, "one\n");
    EXPECT_EQ(second, "two\n");             // the directory's descriptor, now the files'
    // The directory is not kept again in this group: read by the whole path.
    EXPECT_EQ(fetched(two), "two\n");
    EXPECT_EQ(fetched(one), "one\n");
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(SpoolDir, StubsLeadToTheirStoredCopy)
{
    spool_ref copy{"comp.os.misc", 12};
    ASSERT_EQ(spool_stub_line(copy), "X-Linked: comp.os.misc:12\n");
    ASSERT_GT(spool_write(copy, "Subject: full\n\nbody\n"), 0);
    spool_ref stub{"alt.test", 3};
    ASSERT_GT(spool_write(stub, spool_stub_line(copy) + "Subject: full\n\n"), 0);
    FILE *f = spool_open(stub);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(all_of(f), "Subject: full\n\nbody\n");

    // The copy gone: the stub serves its own header lines.
    ASSERT_EQ(spool_remove(copy, spool_removal::now_logged), 0);
    EXPECT_FALSE(spool_present(copy));
    f = spool_open(stub);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(all_of(f), "Subject: full\n\n");
    EXPECT_TRUE((logged.count("Missing X-Linked: comp.os.misc:12") > 0));

    // Removing what is not there fails quietly.
    EXPECT_EQ(spool_remove(copy, spool_removal::now_logged), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE((logged.count(news + "/comp/os/misc/12: ") > 0));
    EXPECT_EQ(spool_open(copy), nullptr);
}

TEST_F(SpoolDir, ListsArticleNamesOnly)
{
    std::string g = news + "/comp/lang";
    for (const char *name : {"12", "3", "7", "5.bak", "12~", "0", "00", "-4", "99999999999", ".overview"})
        write_file(g + "/" + name, "");
    mkdir((g + "/9").c_str(), 0777);
    ASSERT_EQ(symlink((g + "/7").c_str(), (g + "/8").c_str()), 0);

    int32_t *arr = nullptr;
    int cap = 0;
    ASSERT_EQ(scan_groupdir("comp.lang", &arr, &cap), 3);
    EXPECT_EQ(cap, 252);
    EXPECT_EQ(std::vector<int32_t>(arr, arr + 3), (std::vector<int32_t>{3, 7, 12}));
    std::vector<std::pair<int32_t, long>> files;
    ASSERT_EQ(list_groupdir("comp.lang", &files), 0);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].first, 12);

    for (const char *bad : {"", "comp..lang", ".comp", "comp.", "comp/lang", "nosuch"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(scan_groupdir(bad, &arr, &cap), 0);
        EXPECT_EQ(list_groupdir(bad, &files), -1);
        EXPECT_EQ(errno, *bad == 'n' ? ENOENT : EINVAL);
    }
    free(arr);
}

TEST_F(SpoolDir, ListingGrowsAndSorts)
{
    std::string g = news + "/big";
    for (int i = 600; i >= 1; i--)
        write_file(g + "/" + std::to_string(i * 7), "");
    int32_t *arr = nullptr;
    int cap = 0;
    ASSERT_EQ(scan_groupdir("big", &arr, &cap), 600);
    EXPECT_EQ(cap, 756);
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(arr[i], (i + 1) * 7);
    free(arr);
}

} // namespace
