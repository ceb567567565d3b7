// Directory cache: answers from one scan per group, most-recently-used
// eviction, the previous/next searches, and groups whose directories hold
// other files, subdirectories or nothing at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "newsdb/dircache.h"
#include "support/platform.h"
#include "tests/testutil.h"

namespace {

struct DirCache : ::testing::Test {
    TempDir spool;
    void SetUp() override { ASSERT_EQ(init_dircache(spool.path.c_str(), DIRCACHE_ENTRIES), 0); }
    void TearDown() override { exit_dircache(); }

    // Files name the articles of a group (its dots become directories).
    void article(const std::string &group, int n)
    {
        std::string dir = group;
        for (char &c : dir)
            if (c == '.')
                c = '/';
        write_file(spool / (dir + "/" + std::to_string(n)), "x\n");
    }

    std::vector<int32_t> list(const char *group)
    {
        int32_t *nums = nullptr;
        int n = query_groupdir(group, &nums);
        std::vector<int32_t> v;
        if (n > 0)
            v.assign(nums, nums + n);
        free(nums);
        return v;
    }
};

using V = std::vector<int32_t>;

TEST_F(DirCache, ListsOnlyArticleFilesAscending)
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

    int32_t first = -1, last = -1;
    EXPECT_EQ(query_groupinfo("comp.lang", &first, &last), 3);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(last, 12);
    EXPECT_EQ(query_groupinfo("comp.lang", nullptr, nullptr), 3);
}

TEST_F(DirCache, PreviousAndNextArticle)
{
    for (int n : {3, 4, 5})
        article("g", n);
    struct { int32_t n, prev, next; } cases[] = {
        {5, 4, 0}, {3, 0, 4}, {0, 5, 3}, {-2, 5, 3}, {10, 5, 0}, {4, 3, 5}, {1, 0, 3},
    };
    for (auto &c : cases) {
        EXPECT_EQ(query_prevart("g", c.n), c.prev) << "prev of " << c.n;
        EXPECT_EQ(query_nextart("g", c.n), c.next) << "next of " << c.n;
    }
}

TEST_F(DirCache, EmptyOrMissingGroupAnswersNothing)
{
    std::filesystem::create_directories(spool / "empty");
    write_file(spool / "empty/notes.txt", "x\n");
    for (const char *g : {"empty", "missing.group"}) {
        int32_t *nums = reinterpret_cast<int32_t *>(0x1);
        EXPECT_EQ(query_groupdir(g, &nums), 0) << g;
        EXPECT_EQ(nums, reinterpret_cast<int32_t *>(0x1)) << g;
        int32_t first = 77, last = 88;
        EXPECT_EQ(query_groupinfo(g, &first, &last), 0) << g;
        EXPECT_EQ(first, 77);
        EXPECT_EQ(last, 88);
        EXPECT_EQ(query_prevart(g, 0), 0);
        EXPECT_EQ(query_prevart(g, 5), 0);
        EXPECT_EQ(query_nextart(g, 0), 0);
    }
}

TEST_F(DirCache, CachedListIsNotRevalidatedUntilFlush)
{
    article("g", 1);
    EXPECT_EQ(list("g"), (V{1}));
    article("g", 2);
    EXPECT_EQ(list("g"), (V{1}));  // same entry, head hit
    EXPECT_EQ(query_nextart("g", 1), 0);
    list("other");                 // g is no longer the head
    EXPECT_EQ(list("g"), (V{1}));
    flush_dircache();
    EXPECT_EQ(list("g"), (V{1, 2}));
}

TEST_F(DirCache, ReturnedListIsTheCallersCopy)
{
    article("g", 1);
    int32_t *nums = nullptr;
    ASSERT_EQ(query_groupdir("g", &nums), 1);
    nums[0] = 99;
    free(nums);
    EXPECT_EQ(list("g"), (V{1}));
}

TEST_F(DirCache, EvictsTheLeastRecentlyUsedGroup)
{
    auto name = [](int i) { return "g" + std::to_string(i); };
    for (int i = 0; i < DIRCACHE_ENTRIES; i++) {
        article(name(i), 1);
        list(name(i).c_str());
    }
    list("g0");  // g0 becomes the most recent; g1 is now the least
    for (int i = 0; i < DIRCACHE_ENTRIES; i++)
        article(name(i), 2);
    list("g32");  // the 33rd group drops exactly one entry: g1
    EXPECT_EQ(list("g1"), (V{1, 2}));  // scanned anew
    // Asking for g1 again dropped g2, the next least recent; the others stay.
    EXPECT_EQ(list("g0"), (V{1}));
    EXPECT_EQ(list("g3"), (V{1}));
    EXPECT_EQ(list("g31"), (V{1}));
    EXPECT_EQ(list("g2"), (V{1, 2}));
}

TEST(DirCacheLifecycle, UninitialisedCacheRefusesQueries)
{
    flush_dircache();  // never initialised: nothing happens
    exit_dircache();
    {
        LogCapture logged;
        int32_t *nums = nullptr;
        EXPECT_EQ(query_groupdir("g", &nums), -1);
        EXPECT_EQ(query_groupinfo("g", nullptr, nullptr), -1);
        EXPECT_EQ(query_prevart("g", 0), 0);
        EXPECT_EQ(query_nextart("g", 0), 0);
        EXPECT_FALSE(logged.records().empty());
    }

    TempDir spool;
    ASSERT_EQ(init_dircache(spool.path.c_str(), 2), 0);
    write_file(spool / "g/4", "x\n");
    EXPECT_EQ(query_groupinfo("g", nullptr, nullptr), 1);
    exit_dircache();
    exit_dircache();
    EXPECT_EQ(query_groupinfo("g", nullptr, nullptr), -1);
}

}  // namespace
