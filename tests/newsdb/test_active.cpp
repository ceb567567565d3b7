// Active store: loading the active file (defaults, bad lines, duplicates,
// order), adding, changing and removing groups, article numbers and rescans
// against the spool, walks of the table, saving, the active times file, and
// the row copies that listings take of the table and of the creation times.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/spool.h"
#include "support/platform.h"
#include "tests/testutil.h"

namespace {

struct Active : ::testing::Test {
    LogCapture logged;
    TempDir dir;
    std::string active = dir / "active";
    std::string times = dir / "active.times";

    void SetUp() override
    {
        set_newsdir(dir.path.c_str());
        ASSERT_EQ(init_groupindex(dir.path.c_str(), 0), 0);
        ASSERT_EQ(init_active(dir.path.c_str()), 0);
        // Leave no unsaved change of an earlier test behind.
        ASSERT_EQ(save_active((dir / "scratch").c_str(), 1), 0);
    }
    void TearDown() override
    {
        debug_active(0);
        exit_active();
        exit_groupindex();
    }

    int load(const std::string &text)
    {
        write_file(active, text);
        return load_active(active.c_str());
    }
    void article(const std::string &group, int n)
    {
        std::string d = group;
        std::replace(d.begin(), d.end(), '.', '/');
        write_file(dir / (d + "/" + std::to_string(n)), "x\n");
    }
    std::vector<std::string> walk()
    {
        std::vector<std::string> v;
        char buf[GROUPNAME_SIZE] = "";
        while (next_group(buf, sizeof buf))
            v.push_back(buf);
        return v;
    }
    std::string saved()
    {
        EXPECT_EQ(save_active(active.c_str(), 1), 0);
        return read_file(active);
    }
    // The table as copied out chunk rows at a time, in the active file's form.
    std::string copied(size_t chunk)
    {
        active_rows rows;
        std::string text, after;
        int n;
        while ((n = copy_active_rows(after.c_str(), chunk, &rows)) > 0) {
            EXPECT_LE((size_t)n, chunk);
            for (const active_row &r : rows.rows) {
                char line[GROUPNAME_SIZE + 64];
                snprintf(line, sizeof line, "%s %ld %ld %c\n", rows.names.data() + r.name,
                         (long)r.high, (long)r.low, r.mode);
                text += line;
            }
            after = rows.names.data() + rows.rows.back().name;
        }
        EXPECT_EQ(n, 0);
        return text;
    }
    // The creation times since since as copied out chunk rows at a time,
    // "name time creator".
    std::vector<std::string> created(long since, size_t chunk)
    {
        times_rows rows;
        std::vector<std::string> v;
        long pos = 0, next;
        for (; (next = copy_times_rows(pos, since, chunk, &rows)) > pos; pos = next) {
            EXPECT_LE((size_t)(next - pos), chunk);
            for (const times_row &r : rows.rows)
                v.push_back(std::string(rows.text.data() + r.name) + " " + std::to_string(r.time) +
                            " " + (rows.text.data() + r.creator));
        }
        return v;
    }
};

using S = std::vector<std::string>;

TEST_F(Active, MissingFileGetsTheFiveDefaultGroups)
{
    EXPECT_EQ(load_active(active.c_str()), 5);
    EXPECT_EQ(read_file(active),
              "control 0 1 n\ncontrol.cancel 0 1 n\ncontrol.newgroup 0 1 n\n"
              "control.rmgroup 0 1 n\njunk 0 1 n\n");
    EXPECT_EQ(test_active("junk"), 'n');
}

// A line that cannot be read keeps its group: marks that cannot be read
// come from the group's index (its directory when it has none), a missing or
// unknown status becomes n; each is logged and told on standard error with
// the file, the line and what is wrong. A line that names no group is kept as
// it is. No save drops a line.
TEST_F(Active, BadLinesKeepTheirGroups)
{
    for (int n : {3, 4, 9})
        article("huge", n);
    article("nomode", 2);
    const std::string file =
        "# comment line\r\n"
        "Comp.Lang.C 10 1 Y\r\n"
        "alt.test\t\t7   3 m trailing words\n"
        "nohigh\n"
        "badhigh x 1 y\n"
        "onenumber 5\n"
        "nomode 5 1\n"
        "modex 5 1 x\n"
        "../../etc 5 1 y\n"
        "huge 99999999999 1 y\n"
        "\n"
        "a..b \\\n"
        "   5 1 y\n"
        "misc.misc 0 1 n\n" +
        std::string("end\\\0", 5);   // a NUL ends the text: no line end after the backslash
    EXPECT_EQ(load(file), 9);
    struct { const char *at; const char *text; } said[] = {
        {"4: 'nohigh'", "Missing high message number for nohigh; the group is kept, its marks "
                        "taken from its index"},
        {"4: 'nohigh'", "Missing last field for nohigh; the group is kept with status n"},
        {"5: 'badhigh x 1 y'", "Bad high message number for badhigh; the group is kept"},
        {"6: 'onenumber 5'", "Missing low message number for onenumber; the group is kept"},
        {"7: 'nomode 5 1'", "Missing last field for nomode; the group is kept with status n "
                            "(read as before, no posting here)"},
        {"8: 'modex 5 1 x'", "Unknown group mode x for modex; the group is kept with status n"},
        {"9: '../../etc 5 1 y'", "Bad group name ../../etc; the line is kept as it is"},
        {"10: 'huge 99999999999 1 y'", "Bad high message number for huge; the group is kept"},
        {"12: 'a..b 5 1 y'", "Bad group name a..b; the line is kept as it is"},
        {"15: 'end\\'", "Bad group name end\\; the line is kept as it is"},
    };
    for (auto &m : said) {
        std::string text = "Bad line in " + active + ":" + m.at + ": " + m.text;
        EXPECT_EQ(logged.count(text), 1) << text << "\n" << logged.errors();
    }
    EXPECT_EQ(walk(), (S{"alt.test", "badhigh", "comp.lang.c", "huge", "misc.misc", "modex",
                         "nohigh", "nomode", "onenumber"}));
    int32_t count, low, high;
    EXPECT_EQ(query_active("huge", &count, &low, &high), 'y');
    EXPECT_EQ(count, 3);
    EXPECT_EQ(low, 3);
    EXPECT_EQ(high, 9);
    EXPECT_EQ(inc_active("huge"), 10);
    EXPECT_EQ(inc_active("nomode"), 6);   // its line's marks, its status in doubt
    EXPECT_EQ(read_file(active), file);   // nothing is rewritten by the load
    const std::string saved_text = "alt.test 7 3 m\nbadhigh 0 1 y\ncomp.lang.c 10 1 y\n"
                                   "huge 10 3 y\nmisc.misc 0 1 n\nmodex 5 1 n\nnohigh 0 1 n\n"
                                   "nomode 6 2 n\nonenumber 0 1 n\n../../etc 5 1 y\na..b 5 1 y\n"
                                   "end\\ \n";
    EXPECT_EQ(saved(), saved_text);
    EXPECT_EQ(load_active(active.c_str()), 9);
    EXPECT_EQ(saved(), saved_text);
}

TEST_F(Active, FileWithoutUsableLinesLoadsNoGroups)
{
    EXPECT_EQ(load("# only a comment\n\n"), 0);
    EXPECT_EQ(load("a..b 1 1 y\n.dot 5 1 x\n"), 0);
    EXPECT_EQ(walk(), S{});
}

TEST_F(Active, DuplicateGroupIsRemovedAndTheFileRewritten)
{
    EXPECT_EQ(load("b 3 1 y\na 1 1 y\nb 9 1 y\n"), 2);
    EXPECT_TRUE(logged.has("Duplicate group b removed"));
    std::string text = read_file(active);
    EXPECT_TRUE(text == "a 1 1 y\nb 3 1 y\n" || text == "a 1 1 y\nb 9 1 y\n") << text;
    EXPECT_EQ(test_active("b"), 'y');
    EXPECT_GT(inc_active("b"), 0);
}

// A name looked up again finds its own group whatever changed in between:
// groups added before and after it (its place moves), removed, brought back
// with another mode, a reload, and a name that begins another.
TEST_F(Active, LookupsAfterEveryKindOfChange)
{
    ASSERT_EQ(load("m.group 0 1 y\nm.groupx 20 1 m\nz 0 1 n\n"), 3);
    auto add = [](const char *group, int mode) {
        char name[64];
        strcpy(name, group);
        return add_active(name, 1, 0, mode, nullptr, nullptr);
    };
    struct Step {
        const char *what;            // "add", "del", "load" or "" (look up only)
        const char *group;           // the group changed; then looked up
        int mode;                    // of an add
        int want;                    // test_active of the group after the step
    };
    const Step steps[] = {
        {"", "m.group", 0, 'y'},      {"", "m.groupx", 0, 'm'},     {"add", "a.first", 'y', 'y'},
        {"", "m.group", 0, 'y'},      {"add", "m.g", 'n', 'n'},     {"", "m.groupx", 0, 'm'},
        {"del", "m.group", 0, 0},     {"", "m.groupx", 0, 'm'},     {"", "m.group", 0, 0},
        {"add", "m.group", 'm', 'm'}, {"", "m.grou", 0, 0},         {"", "m.groupxx", 0, 0},
        {"add", "m.groupx", 'y', 'y'}, {"load", "z", 0, 'n'},       {"", "a.first", 0, 0},
        {"", "m.group", 0, 'y'},
    };
    for (const Step &st : steps) {
        test_active(st.group);
        if (strcmp(st.what, "add") == 0) {
            EXPECT_GE(add(st.group, st.mode), 0) << st.group;
        } else if (strcmp(st.what, "del") == 0) {
            EXPECT_EQ(del_active(st.group, nullptr), 0) << st.group;
        } else if (strcmp(st.what, "load") == 0) {
            ASSERT_EQ(load("z 0 1 n\nm.group 5 1 y\n"), 2);
        }
        EXPECT_EQ(test_active(st.group), st.want) << st.what << " " << st.group;
    }
    // Numbers go to the group named, after lookups of others between.
    EXPECT_EQ(test_active("m.group"), 'y');
    EXPECT_EQ(inc_active("m.group"), 6);
    EXPECT_EQ(test_active("z"), 'n');
    EXPECT_EQ(inc_active("z"), 1);
    EXPECT_EQ(inc_active("m.group"), 7);
    EXPECT_EQ(add("m.f", 'y'), 0);
    EXPECT_EQ(inc_active("m.group"), 8);
    EXPECT_EQ(saved(), "m.f 0 1 y\nm.group 8 6 y\nz 1 1 n\n");
}

// A large file far from name order: long shared prefixes, names that begin
// other names, bytes above 0x7f, duplicates; the table comes out in strcmp
// order, each duplicate once, and the file is saved so.
TEST_F(Active, LargeFileComesOutInNameOrder)
{
    std::vector<std::string> names = {"comp", "comp.os", "comp.os.linux", "alt.\xe9t\xe9",
                                      "alt.e", "alt.\xe9", "a", "z.z", "comp.os.linux.h1"};
    for (int i = 0; i < 3000; i++)
        names.push_back("comp.os.linux.h" + std::to_string(i % 37) + ".g" + std::to_string(i));
    for (int i = 0; i < 40; i++)
        names.push_back(std::string("alt.") + (i % 2 ? "\xe9" : "e") + std::to_string(i));
    std::vector<std::string> lines = names;
    lines.push_back("comp.os.linux.h5.g5");
    lines.push_back("comp");
    // A fixed shuffle, so that a failure is seen again.
    for (size_t i = lines.size() - 1, r = 12345; i > 0; i--) {
        r = r * 1103515245 + 12345;
        std::swap(lines[i], lines[(r >> 8) % (i + 1)]);
    }
    std::string file;
    for (const std::string &l : lines)
        file += l + " 0 1 y\n";
    std::set<std::string> sorted(names.begin(), names.end());   // strcmp order
    ASSERT_EQ(load(file), (int)sorted.size());
    EXPECT_EQ(walk(), S(sorted.begin(), sorted.end()));
    std::string expect;
    for (const std::string &n : sorted)
        expect += n + " 0 1 y\n";
    EXPECT_EQ(read_file(active), expect);
}

TEST_F(Active, ReloadReplacesUnsavedChanges)
{
    ASSERT_EQ(load("a 1 1 y\n"), 1);
    char name[] = "new.group";
    ASSERT_EQ(add_active(name, 1, 0, 'y', nullptr, nullptr), 0);
    EXPECT_EQ(load_active(active.c_str()), 1);
    EXPECT_EQ(test_active("new.group"), 0);
    EXPECT_EQ(read_file(active), "a 1 1 y\n");
}

TEST_F(Active, AddChangeAndBringBack)
{
    ASSERT_EQ(load("misc.test 20 4 y\n"), 1);
    char name[64];
    strcpy(name, "Alt.New");
    EXPECT_EQ(add_active(name, 1, 0, 'Y', "Admin", times.c_str()), 0);
    EXPECT_STREQ(name, "alt.new");  // lower-cased in the caller's text
    EXPECT_TRUE(logged.has("Admin added alt.new with status y"));
    strcpy(name, "alt.new");
    EXPECT_EQ(add_active(name, 5, 9, 'y', "admin", times.c_str()), 2);
    EXPECT_EQ(add_active(name, 5, 9, 'm', "admin", times.c_str()), 1);
    EXPECT_TRUE(logged.has("admin changed alt.new to m"));
    EXPECT_EQ(test_active("alt.new"), 'm');

    strcpy(name, "quiet.group");
    EXPECT_EQ(add_active(name, 1, 0, 'n', nullptr, ""), 0);  // no times line
    EXPECT_FALSE(logged.has("usenet added quiet.group with status n"));

    ASSERT_EQ(del_active("misc.test", "admin"), 0);
    strcpy(name, "misc.test");
    EXPECT_EQ(add_active(name, 1, 0, 'y', "bad\ncreator\t", times.c_str()), 0);
    EXPECT_EQ(saved(), "alt.new 0 1 m\nmisc.test 20 4 y\nquiet.group 0 1 n\n");

    // One line per created or revived group; the creator holds no control characters.
    std::string t = read_file(times);
    ASSERT_EQ(std::count(t.begin(), t.end(), '\n'), 2) << t;
    long when = 0;
    char group[64], who[64];
    ASSERT_EQ(sscanf(t.c_str(), "%63s %ld %63s", group, &when, who), 3);
    EXPECT_STREQ(group, "alt.new");
    EXPECT_GT(when, 1600000000L);
    EXPECT_STREQ(who, "Admin");
    EXPECT_NE(t.find("misc.test "), std::string::npos);
    EXPECT_NE(t.find(" bad?creator?\n"), std::string::npos) << t;
}

TEST_F(Active, RefusedNamesAndModes)
{
    ASSERT_EQ(load("a 1 1 y\n"), 1);
    const char *bad[] = {".lead", "123", "", "a..b", "end.", "has:colon", "has blank",
                         "tab\there", "bang!", "back\\slash", "sl/ash", "cr\rlf",
                         "#comment", "ctl\x1az", "del\x7f"};
    for (const char *b : bad) {
        char name[64];
        strcpy(name, b);
        EXPECT_EQ(valid_newsgroup(b), 0) << b;
        EXPECT_EQ(add_active(name, 1, 0, 'y', nullptr, times.c_str()), -1) << b;
    }
    for (const char *good : {"123abc", "alt.2600", "Comp.Upper", "a.b-c+d_e"})
        EXPECT_EQ(valid_newsgroup(good), 1) << good;
    char name[] = "fine.name";
    EXPECT_EQ(add_active(name, 1, 0, '\x01', nullptr, nullptr), -1);
    EXPECT_EQ(add_active(name, 1, 0, ' ', nullptr, nullptr), -1);
    EXPECT_EQ(add_active(name, 1, 0, 'x', nullptr, nullptr), 0);  // other graphic modes are taken
    EXPECT_FALSE(file_exists(times));
    EXPECT_EQ(walk(), (S{"a", "fine.name"}));
}

TEST_F(Active, RemovedGroupsAreHiddenButKeepTheirPlace)
{
    ASSERT_EQ(load("a 1 1 y\nb 1 1 y\nc 1 1 y\n"), 3);
    EXPECT_EQ(del_active("B", nullptr), -1);  // exact name only
    EXPECT_EQ(del_active("b", nullptr), 0);
    EXPECT_TRUE(logged.has("usenet removed newsgroup b"));
    EXPECT_EQ(del_active("b", "x"), -1);
    EXPECT_EQ(del_active("zz", "x"), -1);
    EXPECT_EQ(test_active("b"), 0);
    EXPECT_EQ(query_active("b", nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(logged.has("Can't find newsgroup b"));
    EXPECT_EQ(inc_active("b"), 0);
    EXPECT_EQ(walk(), (S{"a", "c"}));

    char buf[32] = "2 ";
    EXPECT_EQ(get_groupentry(1, buf, sizeof buf), 1);
    EXPECT_EQ(get_groupentry(2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "2 c y");
    EXPECT_EQ(get_groupentry(3, buf, sizeof buf), -1);
    EXPECT_EQ(get_groupentry(-1, buf, sizeof buf), -1);
    char tiny[5] = "0 ";
    EXPECT_EQ(get_groupentry(0, tiny, sizeof tiny), -1);  // "0 a y" needs 6 bytes
    EXPECT_STREQ(tiny, "0 ");
    EXPECT_EQ(saved(), "a 1 1 y\nc 1 1 y\n");
}

TEST_F(Active, NextGroupWalk)
{
    std::string longname(300, 'l');
    ASSERT_EQ(load("m 1 1 y\n" + longname + " 1 1 y\nb 1 1 y\nz 1 1 y\n"), 4);
    EXPECT_EQ(walk(), (S{"b", "m", "z"}));  // the name too long for the buffer is passed over
    char buf[GROUPNAME_SIZE] = "z";
    EXPECT_EQ(next_group(buf, sizeof buf), nullptr);
    strcpy(buf, "c");
    EXPECT_EQ(next_group(buf, sizeof buf), nullptr);  // not in the table
    std::vector<char> big(400, '\0');
    EXPECT_STREQ(next_group(big.data(), big.size()), "b");
    EXPECT_EQ(next_group(big.data(), big.size()), std::string(longname));
}

TEST_F(Active, ArticleNumbersFollowTheSpool)
{
    for (int n = 1; n <= 10; n++)
        article("filled", n);
    for (int n = 3; n <= 7; n++)
        article("moved", n);
    ASSERT_EQ(load("filled 5 1 y\nmoved 2 1 y\nempty 9 5 y\nfresh 0 1 y\n"), 4);

    EXPECT_EQ(inc_active("filled"), 11);  // never a number a file already has
    EXPECT_EQ(inc_active("filled"), 12);
    EXPECT_EQ(inc_active("fresh"), 1);
    EXPECT_EQ(inc_active("absent"), 0);

    int32_t count = -5, low = -5, high = -5;
    EXPECT_EQ(query_active("moved", &count, &low, &high), 'y');
    EXPECT_EQ(count, 5);
    EXPECT_EQ(low, 3);
    EXPECT_EQ(high, 7);
    EXPECT_EQ(query_active("empty", &count, &low, &high), 'y');
    EXPECT_EQ(count, 0);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);

    EXPECT_EQ(save_active(active.c_str(), 0), 0);
    EXPECT_EQ(read_file(active), "empty 9 10 y\nfilled 12 1 y\nfresh 1 1 y\nmoved 7 3 y\n");
    EXPECT_EQ(load_active(active.c_str()), 4);
    EXPECT_EQ(inc_active("filled"), 13);
}

// The newest articles removed (cancelled) and the active file never saved
// since they were given: a load of the old file gives numbers above them.
TEST_F(Active, NumbersGoOnAboveRemovedNewestArticles)
{
    ASSERT_EQ(load("g 0 1 y\n"), 1);
    for (int n = 1; n <= 10; n++) {
        ASSERT_EQ(inc_active("g"), n);
        article("g", n);
        ASSERT_EQ(filed_active("g", n, 1000), 0);
    }
    for (int n : {9, 10})
        ASSERT_EQ(removed_active("g", n, spool_removal::now_logged), 0);
    ASSERT_EQ(load("g 8 1 y\n"), 1);   // as the file stood before 9 and 10
    EXPECT_EQ(inc_active("g"), 11);
}

TEST_F(Active, RowCopiesInChunksGiveTheLinesASaveWrites)
{
    std::string file;
    for (int i = 0; i < 40; i++)
        file += "grp." + std::to_string(i) + " " + std::to_string(i * 3) + " " + std::to_string(i) +
                (i % 3 ? " y\n" : " m\n");
    ASSERT_EQ(load(file), 40);
    ASSERT_EQ(del_active("grp.0", nullptr), 0);     // the first in name order
    ASSERT_EQ(del_active("grp.17", nullptr), 0);
    ASSERT_EQ(del_active("grp.9", nullptr), 0);     // the last
    char name[] = "grp.17.sub";
    ASSERT_EQ(add_active(name, 1, 0, 'n', nullptr, nullptr), 0);
    ASSERT_GT(inc_active("grp.5"), 0);
    std::string live[] = {copied(1), copied(7), copied(38), copied(5000)};
    std::string file_now = saved();
    for (const std::string &l : live)
        EXPECT_EQ(l, file_now);
    EXPECT_EQ(std::count(file_now.begin(), file_now.end(), '\n'), 38);

    active_rows rows;
    EXPECT_EQ(copy_active_rows("grp.9", 10, &rows), 0);   // nothing after the last
    EXPECT_EQ(copy_active_rows("grp.17", 1, &rows), 1);   // after a removed name
    EXPECT_STREQ(rows.names.data() + rows.rows[0].name, "grp.17.sub");
}

TEST_F(Active, CreationTimesFromTheFileAndTheTable)
{
    write_file(times, "a 100 one\n"
                      "b 200 two words\r\n"
                      "a 300 three\n"          // a's latest
                      "gone 400 x\n"           // not in the active file
                      "\n"
                      "nameonly\n"
                      "d 12x y\n"              // no time
                      "c 500\n"                // no creator
                      "e 600 last");           // no final line end
    write_file(active, "a 1 1 y\nb 1 1 y\nc 1 1 y\nd 1 1 y\ne 1 1 y\nold 1 1 y\n");
    ASSERT_EQ(load_active(active.c_str(), times.c_str()), 6);
    const S loaded{"b 200 two words", "a 300 three", "c 500 ", "e 600 last"};
    EXPECT_EQ(created(LONG_MIN, 1), loaded);
    EXPECT_EQ(created(LONG_MIN, 3), loaded);
    EXPECT_EQ(created(300, 100), (S{"a 300 three", "c 500 ", "e 600 last"}));

    // A new group, a removed one, one brought back (at its new time), one
    // brought back without a times line (at its old one) and one whose times
    // line could not be written.
    char name[64];
    ASSERT_EQ(del_active("e", nullptr), 0);
    EXPECT_EQ(created(LONG_MIN, 100), (S{"b 200 two words", "a 300 three", "c 500 "}));
    strcpy(name, "e");
    ASSERT_EQ(add_active(name, 1, 0, 'y', nullptr, nullptr), 0);
    strcpy(name, "f.new");
    ASSERT_EQ(add_active(name, 1, 0, 'y', "admin", times.c_str()), 0);
    ASSERT_EQ(del_active("c", nullptr), 0);
    ASSERT_EQ(del_active("b", nullptr), 0);
    strcpy(name, "b");
    ASSERT_EQ(add_active(name, 1, 0, 'y', "back", times.c_str()), 0);
    write_file(dir / "notadir", "");
    strcpy(name, "g.unwritten");
    ASSERT_EQ(add_active(name, 1, 0, 'y', "admin", (dir / "notadir/times").c_str()), 0);
    S now = created(LONG_MIN, 2);
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[0], "a 300 three");
    EXPECT_EQ(now[1], "e 600 last");
    EXPECT_EQ(now[2].rfind("f.new ", 0), 0u);
    EXPECT_EQ(now[2].substr(now[2].size() - 6), " admin");
    EXPECT_EQ(now[3].rfind("b ", 0), 0u);
    EXPECT_EQ(now[3].substr(now[3].size() - 5), " back");

    // What is in memory is what the files give at the next load.
    ASSERT_EQ(save_active(active.c_str(), 0), 0);
    ASSERT_EQ(load_active(active.c_str(), times.c_str()), 7);
    EXPECT_EQ(created(LONG_MIN, 100), now);
    EXPECT_EQ(load_active(active.c_str()), 7);
    EXPECT_EQ(created(LONG_MIN, 100), S{});
}

// A time up to the largest long is taken, one beyond it passes its line over;
// the file is read up to its first NUL byte (the line holding it and those
// after it are not).
TEST_F(Active, CreationTimesUpToALongAndAFirstNul)
{
    write_file(times, std::string("a 9223372036854775807 max\n"
                                  "b 9223372036854775808 over\n"
                                  "c 5 before\0 the nul\n"
                                  "d 6 after\n", 83));
    write_file(active, "a 1 1 y\nb 1 1 y\nc 1 1 y\nd 1 1 y\n");
    ASSERT_EQ(load_active(active.c_str(), times.c_str()), 4);
    EXPECT_EQ(created(LONG_MIN, 10), S{"a 9223372036854775807 max"});
}

TEST_F(Active, NumbersStopAtTheLargestValue)
{
    ASSERT_EQ(load("full " + std::to_string(INT32_MAX) + " 1 y\n"), 1);
    EXPECT_EQ(inc_active("full"), 0);
}

TEST_F(Active, ConcurrentNumbersAreUnique)
{
    ASSERT_EQ(load("busy 100 1 y\n"), 1);
    const int threads = 4, each = 250;
    std::vector<std::vector<int32_t>> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; i++)
                got[t].push_back(inc_active("busy"));
        });
    for (auto &th : pool)
        th.join();
    std::set<int32_t> all;
    for (auto &v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), (size_t)threads * each);
    EXPECT_EQ(*all.begin(), 101);
    EXPECT_EQ(*all.rbegin(), 100 + threads * each);
}

TEST_F(Active, ReloadWhileOthersReadTheTable)
{
    ASSERT_EQ(load("a 1 1 y\nb 1 1 y\nc 1 1 y\n"), 3);
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (!stop) {
            if (test_active("b") != 'y')
                misses++;
            char buf[GROUPNAME_SIZE] = "";
            while (next_group(buf, sizeof buf)) {
            }
        }
    });
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(load_active(active.c_str()), 3);
    stop = true;
    reader.join();
    EXPECT_EQ(misses, 0);  // never a half-built table
}

TEST_F(Active, SaveOnlyWhenChangedUnlessForced)
{
    const std::string file = "# kept until a real save\na 1 1 y\n";
    ASSERT_EQ(load(file), 1);
    debug_active(1);
    EXPECT_EQ(save_active(active.c_str(), 0), 0);
    EXPECT_EQ(read_file(active), file);
    EXPECT_TRUE(logged.has(active + " is uptodate"));
    EXPECT_EQ(save_active(active.c_str(), 1), 0);
    EXPECT_EQ(read_file(active), "a 1 1 y\n");
    EXPECT_TRUE(logged.has("Saved " + active + " (forced)"));
}

TEST_F(Active, FailedSaveKeepsTheFileAndTheChange)
{
    ASSERT_EQ(load("a 1 1 y\n"), 1);
    ASSERT_EQ(inc_active("a"), 2);
    write_file(dir / "notadir", "");
    std::string bad = dir / "notadir/active";
    EXPECT_EQ(save_active(bad.c_str(), 0), -1);
    EXPECT_EQ(read_file(active), "a 1 1 y\n");
    EXPECT_EQ(save_active(active.c_str(), 0), 0);  // still changed: written now
    EXPECT_EQ(read_file(active), "a 2 2 y\n");  // empty directory: low moved past high
    EXPECT_FALSE(file_exists(active + ".tmp"));
}

}  // namespace
