// Group index: the group indexes made from one listing and then kept by
// filings and removals, across restarts, damage and killed changes; the
// previous/next searches, line places, arrival queries and the listing that
// brings an index in step with files changed from outside.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "newsdb/groupindex.h"
#include "newsdb/spool.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

namespace {

using V = std::vector<int32_t>;

struct GroupIndex : ::testing::Test {
    TempDir spool;
    void SetUp() override { open_cache(); }
    void TearDown() override { exit_groupindex(); }
    void open_cache(long long budget = 0)
    {
        set_newsdir(spool.path.c_str());
        ASSERT_EQ(init_groupindex(spool.path.c_str(), budget), 0);
    }
    // A restart: the next queries open the indexes from disk.
    void reopen()
    {
        exit_groupindex();
        open_cache();
    }

    static std::string dir_of(const std::string &group)
    {
        std::string dir = group;
        for (char &c : dir)
            if (c == '.')
                c = '/';
        return dir;
    }
    std::string index_path(const std::string &group) { return spool / (dir_of(group) + "/.index"); }
    // Files name the articles of a group (its dots become directories).
    void article(const std::string &group, int n)
    {
        write_file(spool / (dir_of(group) + "/" + std::to_string(n)), "x\n");
    }
    // An article filed as the server files one: its file, then its index entry.
    void file(const std::string &group, int n, long arrival = 1000)
    {
        article(group, n);
        ASSERT_GE(groupindex_filed(group.c_str(), n, arrival, nullptr, nullptr), 1);
    }
    void remove(const std::string &group, int n)
    {
        ASSERT_GE(groupindex_remove(group.c_str(), n, spool_removal::now_logged, nullptr, nullptr),
                  0);
        EXPECT_FALSE(file_exists(spool / (dir_of(group) + "/" + std::to_string(n))));
    }

    // Files articles 4001 to 4300 of the group, and removes every third of
    // 1 to 300, while another thread opens it.
    void changed_while_opened(const std::string &group)
    {
        std::thread reader(
            [&group] { EXPECT_GE(groupindex_info(group.c_str(), nullptr, nullptr), 1); });
        for (int n = 4001; n <= 4300; n++) {
            article(group, n);
            groupindex_filed(group.c_str(), n, 1000, nullptr, nullptr);
            if (n % 3 == 0) {
                unlink((spool / (dir_of(group) + "/" + std::to_string(n - 4000))).c_str());
                groupindex_remove(group.c_str(), n - 4000, spool_removal::now_logged, nullptr,
                                  nullptr);
            }
        }
        reader.join();
    }
    // The numbers of the group's article files, ascending.
    V files_of(const std::string &group)
    {
        V on_disk;
        for (auto &e : std::filesystem::directory_iterator(spool / dir_of(group))) {
            std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") == std::string::npos)
                on_disk.push_back(std::stoi(name));
        }
        std::sort(on_disk.begin(), on_disk.end());
        return on_disk;
    }

    V list(const char *group)
    {
        int32_t *nums = nullptr;
        int n = groupindex_numbers(group, &nums);
        V v;
        if (n > 0)
            v.assign(nums, nums + n);
        free(nums);
        return v;
    }
    // count, first, last
    V info(const char *group)
    {
        int32_t first = 0, last = 0;
        int n = groupindex_info(group, &first, &last);
        return n > 0 ? V{n, first, last} : V{n};
    }
};

TEST_F(GroupIndex, ListsOnlyArticleFilesAscending)
{
    for (int n : {12, 3, 7})
        article("comp.lang", n);
    write_file(spool / "comp/lang/12.txt", "not an article\n");
    write_file(spool / "comp/lang/0", "not an article\n");
    write_file(spool / "comp/lang/.overview", "");
    article("comp.lang.c", 5);  // a subgroup is the subdirectory "c"
    article("comp.lang.4", 9);  // a subgroup whose directory name reads as a number
    EXPECT_EQ(list("comp.lang"), (V{3, 7, 12}));
    EXPECT_EQ(list("comp.lang.c"), (V{5}));
    EXPECT_EQ(info("comp.lang"), (V{3, 3, 12}));
    EXPECT_EQ(groupindex_info("comp.lang", nullptr, nullptr), 3);
}

TEST_F(GroupIndex, PreviousAndNextArticle)
{
    for (int n : {3, 4, 5, 900})
        file("g", n);
    remove("g", 900);   // a hole of several blocks of entries
    file("g", 1500);
    struct { int32_t n, prev, next; } cases[] = {
        {5, 4, 1500}, {3, 0, 4}, {0, 1500, 3}, {-2, 1500, 3}, {2000, 1500, 0},
        {4, 3, 5},    {1, 0, 3}, {1500, 5, 0}, {900, 5, 1500},
    };
    for (auto &c : cases) {
        EXPECT_EQ(groupindex_prev("g", c.n), c.prev) << "prev of " << c.n;
        EXPECT_EQ(groupindex_next("g", c.n), c.next) << "next of " << c.n;
    }
}

TEST_F(GroupIndex, EmptyOrMissingGroupAnswersNothing)
{
    std::filesystem::create_directories(spool / "empty");
    write_file(spool / "empty/notes.txt", "x\n");
    for (const char *g : {"empty", "missing.group", "bad..name"}) {
        int32_t *nums = reinterpret_cast<int32_t *>(0x1);
        EXPECT_EQ(groupindex_numbers(g, &nums), 0) << g;
        EXPECT_EQ(nums, reinterpret_cast<int32_t *>(0x1)) << g;
        int32_t first = 77, last = 88;
        EXPECT_EQ(groupindex_info(g, &first, &last), 0) << g;
        EXPECT_EQ(first, 77);
        EXPECT_EQ(last, 88);
        EXPECT_EQ(groupindex_prev(g, 0), 0);
        EXPECT_EQ(groupindex_prev(g, 5), 0);
        EXPECT_EQ(groupindex_next(g, 0), 0);
    }
    EXPECT_FALSE(file_exists(index_path("empty")));   // nothing to keep, no file made
}

// Filings and removals show at once and outlast a restart; the directory is
// not listed again (a file put there from outside stays unseen) until a
// comparison brings the index in step with it.
TEST_F(GroupIndex, FilingsAndRemovalsKeepTheIndexExact)
{
    article("g", 1);
    EXPECT_EQ(info("g"), (V{1, 1, 1}));            // made from the listing
    file("g", 2);
    file("g", 3);
    int32_t first = 0, last = 0;
    EXPECT_EQ(groupindex_filed("g", 3, 1000, &first, &last), 3);   // told twice: once
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
    remove("g", 1);
    EXPECT_EQ(info("g"), (V{2, 2, 3}));
    reopen();
    article("g", 7);                               // from outside
    unlink((spool / "g/2").c_str());
    EXPECT_EQ(info("g"), (V{2, 2, 3}));
    EXPECT_EQ(list("g"), (V{2, 3}));
    EXPECT_EQ(groupindex_verify("g"), 2);
    EXPECT_EQ(list("g"), (V{3, 7}));
    EXPECT_EQ(groupindex_verify("g"), 0);
    remove("g", 3);
    remove("g", 7);
    EXPECT_EQ(info("g"), (V{0}));
    EXPECT_EQ(groupindex_next("g", 0), 0);
}

// The oldest thousands removed (their pages of entries given back): the
// rest reads as before, also after a restart.
TEST_F(GroupIndex, RemovingTheOldestKeepsTheRest)
{
    for (int n = 1; n <= 3000; n++)
        file("g", n);
    for (int n = 1; n <= 2500; n++)
        remove("g", n);
    V rest;
    for (int n = 2501; n <= 3000; n++)
        rest.push_back(n);
    EXPECT_EQ(list("g"), rest);
    reopen();
    EXPECT_EQ(list("g"), rest);
    EXPECT_EQ(info("g"), (V{500, 2501, 3000}));
    EXPECT_EQ(groupindex_prev("g", 2501), 0);
}

TEST_F(GroupIndex, ReturnedListIsTheCallersCopy)
{
    file("g", 1);
    int32_t *nums = nullptr;
    ASSERT_EQ(groupindex_numbers("g", &nums), 1);
    nums[0] = 99;
    free(nums);
    EXPECT_EQ(list("g"), (V{1}));
}

// Rewrites the header of the index at path with another count and (when not
// 0) another low mark, its checksum made to fit.
static void rewrite_header(const std::string &path, int32_t count, int32_t low)
{
    int fd = open(path.c_str(), O_RDWR);
    unsigned char b[GFILE_HEADER_SIZE];
    ASSERT_EQ(pread(fd, b, sizeof b, 0), (ssize_t)sizeof b);
    gfile_header h;
    ASSERT_TRUE(gfile_decode_header(b, &h));
    h.count = count;
    if (low)
        h.low = low;
    gfile_encode_header(h, b);
    ASSERT_EQ(pwrite(fd, b, sizeof b, 0), (ssize_t)sizeof b);
    close(fd);
}

// An index that cannot be trusted is made again from the group's directory,
// and says so.
TEST_F(GroupIndex, DamagedIndexIsMadeAgainFromTheDirectory)
{
    struct { const char *what; void (*damage)(const std::string &path); } cases[] = {
        {"missing", [](const std::string &p) { unlink(p.c_str()); }},
        {"cut short", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 100), 0); }},
        {"header garbled",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "\x01\x02\x03", 3, 20), 3);
             close(fd);
         }},
        {"entry of the lowest article lost",
         [](const std::string &p) {
             int fd = open(p.c_str(), O_WRONLY);
             char zero[16] = {};
             ASSERT_EQ(pwrite(fd, zero, 16, 64 + 4 * 16), 16);   // article 5
             close(fd);
         }},
        {"not an index", [](const std::string &p) { write_file(p, "1\t2\t3\n"); }},
        // Headers of valid checksum that disagree with the entries.
        {"count too low", [](const std::string &p) { rewrite_header(p, 2, 0); }},
        {"low mark too high", [](const std::string &p) { rewrite_header(p, 2, 6); }},
        {"count too high", [](const std::string &p) { rewrite_header(p, 4, 0); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        exit_groupindex();
        std::filesystem::remove_all(spool / "g");
        open_cache();
        for (int n : {5, 6, 9})
            file("g", n);
        exit_groupindex();
        c.damage(index_path("g"));
        open_cache();
        LogCapture logged;
        EXPECT_EQ(list("g"), (V{5, 6, 9}));
        EXPECT_EQ(info("g"), (V{3, 5, 9}));
        EXPECT_EQ(logged.count("Index of g made from its directory: 3 articles"), 1)
            << logged.errors();
    }
}

// The highest article the index ever held outlasts the removal of the
// newest ones, a restart, and an index made again in place of a damaged one
// (also one left without articles): numbers are given above it.
TEST_F(GroupIndex, HighestArticleOutlastsRemovalsAndRemaking)
{
    auto top_of = [](const char *g) {
        int32_t top = -1;
        groupindex_info(g, nullptr, nullptr, &top);
        return top;
    };
    auto garble_header = [this] {
        int fd = open(index_path("g").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "\x01\x02\x03", 3, 20), 3);
        close(fd);
    };
    for (int n = 1; n <= 10; n++)
        file("g", n);
    remove("g", 9);
    remove("g", 10);
    EXPECT_EQ(info("g"), (V{8, 1, 8}));
    EXPECT_EQ(top_of("g"), 10);
    reopen();
    EXPECT_EQ(top_of("g"), 10);
    exit_groupindex();
    garble_header();
    open_cache();
    EXPECT_EQ(list("g"), (V{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(top_of("g"), 10);
    for (int n = 1; n <= 8; n++)
        remove("g", n);
    exit_groupindex();
    garble_header();
    open_cache();
    EXPECT_EQ(info("g"), (V{0}));
    EXPECT_EQ(top_of("g"), 10);
    EXPECT_EQ(top_of("never.filed"), 0);
}

// Runs fn in a child that then ends at once, as a killed process does:
// nothing it held open is written out at a close.
template <class F> static void in_killed_process(F fn)
{
    exit_groupindex();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        set_newsdir(getenv("SPOOL"));
        if (init_groupindex(getenv("SPOOL"), 0) != 0)
            _exit(2);
        fn();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// What a killed process leaves: new highest articles whose entries are
// written but not yet counted in the header (counted at the next open), and
// a change whose header names it but whose entry was not written (finished
// or undone at the next open).
TEST_F(GroupIndex, ChangesCutShortByAKillAreFinishedOrUndone)
{
    setenv("SPOOL", spool.path.c_str(), 1);
    for (int n : {1, 3, 5})
        article("g", n);
    for (int n = 10; n < 10 + 600; n++)
        article("big", n);
    in_killed_process([] {
        for (int n : {1, 3, 5})
            groupindex_filed("g", n, 1000, nullptr, nullptr);
        for (int n = 10; n < 10 + 600; n++)
            groupindex_filed("big", n, 1000, nullptr, nullptr);
    });
    open_cache();
    EXPECT_EQ(info("g"), (V{3, 1, 5}));
    EXPECT_EQ(info("big"), (V{600, 10, 609}));

    // An article filed below the highest writes the header first: killed
    // before its entry, the filing is undone.
    article("g", 2);
    in_killed_process([] { groupindex_filed("g", 2, 1000, nullptr, nullptr); });
    char entry[16], zero[16] = {};
    int fd = open(index_path("g").c_str(), O_RDWR);
    ASSERT_EQ(pread(fd, entry, 16, 64 + 1 * 16), 16);
    ASSERT_EQ(pwrite(fd, zero, 16, 64 + 1 * 16), 16);   // article 2's entry never written
    close(fd);
    open_cache();
    EXPECT_EQ(info("g"), (V{3, 1, 5}));
    EXPECT_EQ(list("g"), (V{1, 3, 5}));

    // A removal killed before its entry is cleared is finished.
    in_killed_process([] { groupindex_remove("g", 1, spool_removal::now_logged, nullptr, nullptr); });
    fd = open(index_path("g").c_str(), O_RDWR);
    ASSERT_EQ(pread(fd, entry, 16, 64 + 2 * 16), 16);   // article 3's, present
    ASSERT_EQ(pwrite(fd, entry, 16, 64 + 0 * 16), 16);  // article 1's entry never cleared
    close(fd);
    open_cache();
    EXPECT_EQ(info("g"), (V{2, 3, 5}));
    EXPECT_EQ(list("g"), (V{3, 5}));
}

// A removal cut short by a kill in the middle of the group (not its lowest
// article) is finished at the next open: after its file went, and before it
// did (the file is removed then).
TEST_F(GroupIndex, RemovalCutShortIsFinishedAtTheNextOpen)
{
    setenv("SPOOL", spool.path.c_str(), 1);
    for (int n = 1; n <= 5; n++)
        file("g", n);
    auto killed_removing = [](int32_t n) {
        static int32_t which;
        which = n;
        in_killed_process([] {
            set_spool_removal_probe([](const char *) { _exit(0); });
            groupindex_remove("g", which, spool_removal::now_logged, nullptr, nullptr);
            _exit(3);   // the probe never came
        });
    };
    killed_removing(3);
    open_cache();
    LogCapture logged;
    EXPECT_EQ(list("g"), (V{1, 2, 4, 5}));
    EXPECT_EQ(info("g"), (V{4, 1, 5}));
    EXPECT_EQ(logged.count("Removal of g:3 cut short, finished"), 1);

    killed_removing(4);
    article("g", 4);   // as the spool stood when the kill came before the file went
    open_cache();
    EXPECT_EQ(list("g"), (V{1, 2, 5}));
    EXPECT_FALSE(file_exists(spool / "g/4"));
    reopen();
    EXPECT_EQ(info("g"), (V{3, 1, 5}));
}

// Filings and removals that come while another thread lists a big directory
// to make the index join it: the index ends up as the directory is.
TEST_F(GroupIndex, ChangesDuringTheListingJoinTheIndex)
{
    std::filesystem::create_directories(spool / "big");
    for (int n = 1; n <= 4000; n++)
        article("big", n);
    changed_while_opened("big");
    V on_disk = files_of("big");
    EXPECT_EQ(list("big"), on_disk);
    reopen();
    EXPECT_EQ(list("big"), on_disk);
}

// After an unclean stop a group's first open drops the entries whose file
// is gone (one in the middle, the highest), logged once with their count;
// other groups are left as they are, and later opens in the run list
// nothing. Changes that come while the directory is listed join the index.
TEST_F(GroupIndex, AfterAnUncleanStopTheFirstOpenDropsEntriesWithoutAFile)
{
    for (int n = 1; n <= 6; n++)
        file("g", n);
    for (int n = 1; n <= 3; n++)
        file("h", n);
    std::filesystem::create_directories(spool / "big");
    for (int n = 1; n <= 4000; n++)
        file("big", n);
    exit_groupindex();
    for (int n : {2, 6})
        unlink((spool / ("g/" + std::to_string(n))).c_str());
    for (int n = 1001; n <= 4000; n += 7)   // above the removals that come meanwhile
        unlink((spool / ("big/" + std::to_string(n))).c_str());
    open_cache();
    groupindex_check_files();
    LogCapture logged;
    EXPECT_EQ(list("g"), (V{1, 3, 4, 5}));
    EXPECT_EQ(info("g"), (V{4, 1, 5}));
    int32_t top = 0;
    groupindex_info("g", nullptr, nullptr, &top);
    EXPECT_EQ(top, 6);   // its number is never given again
    EXPECT_EQ(logged.count("Index of g: 2 entries whose file is gone dropped"), 1);
    EXPECT_EQ(info("h"), (V{3, 1, 3}));
    EXPECT_EQ(logged.count("Index of h:"), 0);
    unlink((spool / "g/3").c_str());
    flush_groupindex();
    EXPECT_EQ(list("g"), (V{1, 3, 4, 5}));

    changed_while_opened("big");
    V on_disk = files_of("big");
    EXPECT_EQ(list("big"), on_disk);
    EXPECT_EQ(logged.count("Index of big: 429 entries whose file is gone dropped"), 1);
    reopen();
    EXPECT_EQ(list("big"), on_disk);
}

TEST_F(GroupIndex, LinePlacesAreKeptForPresentArticles)
{
    for (int n : {1, 2, 4})
        file("g", n);
    group_handle *g = groupindex_open("g");
    ASSERT_NE(g, nullptr);
    group_line places[] = {{1, 0, 10, 0}, {2, 0, 12, 11}, {3, 0, 9, 24}, {4, 0, 8, 34}};
    EXPECT_EQ(groupindex_set_lines(g, places, 4), 0);
    std::vector<group_line> got;
    int32_t next = -1;
    ASSERT_EQ(groupindex_read_lines(g, 1, 10, 2, &got, &next), 2);
    EXPECT_EQ(next, 4);
    EXPECT_EQ(got[1].number, 2);
    EXPECT_EQ(got[1].len, 12u);
    EXPECT_EQ(got[1].off, 11u);
    ASSERT_EQ(groupindex_read_lines(g, 3, 10, 5, &got, &next), 1);   // 3 is not there: no place kept
    EXPECT_EQ(got[0].number, 4);
    EXPECT_EQ(got[0].off, 34u);
    EXPECT_EQ(next, 0);
    groupindex_close(g);
    reopen();
    ASSERT_EQ(groupindex_lines("g", 2, 2, 5, &got, &next), 1);
    EXPECT_EQ(got[0].len, 12u);
}

// Placing lines changes only the length and offset of present entries: the
// arrival and flags stay, an absent entry stays a hole of zeros, and a
// length the entry cannot hold leaves the entry as it was.
TEST_F(GroupIndex, PlacingLinesChangesOnlyTheirPlaces)
{
    for (int n : {1, 2, 4, 5, 6})
        file("g", n, 5000 + n);
    group_handle *g = groupindex_open("g");
    ASSERT_NE(g, nullptr);
    struct Case {
        group_line place;
        uint32_t len;        // what the entry holds then
        uint64_t off;
    };
    const Case cases[] = {
        {{1, 0, 1, 0}, 1, 0},
        {{2, 0, 65535, 1ULL << 40}, 65535, 1ULL << 40},
        {{3, 0, 9, 24}, 0, 0},                       // absent: no entry made
        {{4, 0, 65536, 99}, 0, 0},                   // too long: nothing placed
        {{5, 0, 300, 0xfedcba9876543210ULL}, 300, 0xfedcba9876543210ULL},
        {{6, 0, 256, 257}, 256, 257},
    };
    std::vector<group_line> places;
    for (const Case &c : cases)
        places.push_back(c.place);
    EXPECT_EQ(groupindex_set_lines(g, places.data(), places.size()), 0);
    std::vector<group_line> got;
    int32_t next = -1;
    ASSERT_EQ(groupindex_read_lines(g, 1, 10, 10, &got, &next), 5);
    groupindex_close(g);
    size_t k = 0;
    for (const Case &c : cases) {
        if (c.place.number == 3)
            continue;
        SCOPED_TRACE(c.place.number);
        ASSERT_LT(k, got.size());
        EXPECT_EQ(got[k].number, c.place.number);
        EXPECT_EQ(got[k].arrival, 5000u + (uint32_t)c.place.number);
        EXPECT_EQ(got[k].len, c.len);
        EXPECT_EQ(got[k].off, c.off);
        k++;
    }
    std::string text = read_file(index_path("g"));
    ASSERT_GE(text.size(), 64u + 3 * 16);
    EXPECT_EQ(text.substr(64 + 2 * 16, 16), std::string(16, '\0'));
    reopen();
    ASSERT_EQ(groupindex_lines("g", 1, 10, 10, &got, &next), 5);
    EXPECT_EQ(got[1].off, 1ULL << 40);
}

TEST_F(GroupIndex, ArticlesSinceATimeComeFromTheNewestEntries)
{
    // Arrivals a little out of number order, as parallel filings give them.
    long arrivals[] = {100, 5000, 6000, 5990, 7000, 7100, 7050};
    for (int i = 0; i < 7; i++)
        file("g", i + 1, arrivals[i]);
    std::vector<int32_t> got;
    ASSERT_EQ(groupindex_since("g", 6000, &got), 0);
    EXPECT_EQ(got, (V{3, 5, 6, 7}));
    ASSERT_EQ(groupindex_since("g", 8000, &got), 0);
    EXPECT_EQ(got, V{});
    ASSERT_EQ(groupindex_since("g", 0, &got), 0);
    EXPECT_EQ(got.size(), 7u);
    // An index made from a listing knows only the files' times: articles
    // within an hour are offered for the caller to check.
    article("h", 1);
    article("h", 2);
    ASSERT_EQ(groupindex_since("h", (long)time(nullptr) + 1800, &got), 0);
    EXPECT_EQ(got, (V{1, 2}));
    ASSERT_EQ(groupindex_since("h", (long)time(nullptr) + 7200, &got), 0);
    EXPECT_EQ(got, V{});
}

// However many groups are asked for, the open files stay bounded.
TEST_F(GroupIndex, OpenGroupsStayBounded)
{
    auto open_fds = [] {
        int n = 0;
        for (auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            (void)e, n++;
        return n;
    };
    exit_groupindex();
    open_cache(32 * 4096);   // room for 32 open groups
    int before = open_fds();
    for (int i = 0; i < 200; i++)
        file("g" + std::to_string(i), 1);
    EXPECT_LE(open_fds() - before, 64);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(info(("g" + std::to_string(i)).c_str()), (V{1, 1, 1}));
    flush_groupindex();
    EXPECT_LE(open_fds() - before, 1);
}

// Before the group index is opened and after it is closed (twice) every
// query is refused and logged; a flush or close of none does nothing.
TEST(GroupIndexLifecycle, UnopenedIndexRefusesQueries)
{
    flush_groupindex();  // never initialised: nothing happens
    exit_groupindex();
    {
        LogCapture logged;
        int32_t *nums = nullptr;
        EXPECT_EQ(groupindex_numbers("g", &nums), -1);
        EXPECT_EQ(groupindex_info("g", nullptr, nullptr), -1);
        EXPECT_EQ(groupindex_prev("g", 0), 0);
        EXPECT_EQ(groupindex_next("g", 0), 0);
        EXPECT_FALSE(logged.records().empty());
    }

    TempDir spool;
    set_newsdir(spool.path.c_str());
    ASSERT_EQ(init_groupindex(spool.path.c_str(), 0), 0);
    write_file(spool / "g/4", "x\n");
    EXPECT_EQ(groupindex_info("g", nullptr, nullptr), 1);
    exit_groupindex();
    exit_groupindex();
    EXPECT_EQ(groupindex_info("g", nullptr, nullptr), -1);
}

}  // namespace
