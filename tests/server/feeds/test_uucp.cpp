// Tests of the UUCP job writer: job ids from the sequence file (and its lock),
// the job directory and UUPC short names, and the exact files of one job,
// plain and compressed, with the failures that must keep the queue.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/cfg.h"
#include "server/feeds/uucp.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// Names in a directory, sorted, "/" appended to directories.
static std::set<std::string> entries(const std::string &path)
{
    // A set keeps the names sorted and unique, so tests compare directory contents without
    // depending on the order readdir returns them in.
    std::set<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat sb;
            // A name whose stat fails is kept without the slash rather than dropped.
            if (stat((path + "/" + n).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) n += "/";
            out.insert(n);
        }
        closedir(d);
    }
    return out;
}

// Each test gets a fresh temporary directory; the spool, the sequence file and the site's queue
// path all lie under it, so the queue's directory shows up as "queue/" in a listing of the spool.
class Uucp : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    std::string spool, seqf, queue;
    void SetUp() override
    {
        spool = dir / "it's spool";      // a quote and a blank reach the compressor's command
        seqf = dir / "SEQF";
        queue = spool + "/queue/site";
        cfg_set_text(cfg.KORVANSPOOLDIR, spool.c_str());
        cfg_set_text(cfg.KORVANSEQF, seqf.c_str());
        // The node name and host name reach the job files: "mynode12" is cut to "mynode1" in the
        // D. names, and the host name fills the R line of EXEC_TEXT.
        cfg_set_text(cfg.KORVANNODENAME, "mynode12");
        cfg_set_text(cfg.KORVANHOSTNAME, "news.example.org");
        // The compressor only runs when make_spool's last argument is 1; CompressedJobs and
        // FailingCompressorSendsPlainQueue replace it per case.
        cfg_set_text(cfg.KORVANCOMPRESSCALL, "gzip -c");
        cfg.debug_flags = DEBUG_FEED;
    }
    void TearDown() override
    {
        // cfg is global, so the debug flags set in SetUp must not leak into later tests.
        cfg.debug_flags = 0;
    }
    // Writes the sequence file as another program would: job_id must read it.
    void set_seq(const std::string &text)
    {
        write_file(seqf, text);
        // Clears the number job_id keeps between calls, so the next call reads the file just
        // written.
        job_id_forget();
    }
    std::string id_for(const char *seq_text, int advance)
    {
        set_seq(seq_text);
        char id[JOB_ID_SIZE];
        char *r = job_id(seqf.c_str(), advance, id);
        // A failed job_id returns null, which cannot build a std::string; "(null)" turns the
        // failure into a readable mismatch.
        return r ? r : "(null)";
    }
};

TEST_F(Uucp, JobIdsFromSequenceValues)
{
    // Ids are three base-62 digits ordered 0-9, A-Z, a-z: 61 gives "00z", 62 gives "010", 238327
    // (62³−1) gives "zzz", and 238328 wraps to "000". Out-of-range counters restart at 0, so the
    // advanced file holds 1.
    struct { const char *seq; const char *id; const char *after; } cases[] = {
        {"0\n", "000", "1\n"},
        {"61\n", "00z", "62\n"},
        {"62\n", "010", "63\n"},
        {"238327\n", "zzz", "238328\n"},
        {"238328\n", "000", "238329\n"},
        {"-5\n", "000", "1\n"},              // a negative counter counts as 0
        {"9223372036854775807\n", "000", "1\n"},
        {"junk\n", "", ""},                  // no number: the process id
    };
    char pid_id[JOB_ID_SIZE];
    job_id_digits((long)getpid(), pid_id);
    for (auto &c : cases) {
        SCOPED_TRACE(c.seq);
        std::string want = *c.id ? c.id : pid_id;
        // For the unreadable file the id comes from the process id, and an advance writes that id
        // plus one.
        std::string after = *c.after ? c.after : std::to_string((long)getpid() + 1) + "\n";
        EXPECT_EQ(id_for(c.seq, 1), want);
        EXPECT_EQ(read_file(seqf), after);
        // id_for rewrites the file first, so this checks that a read without advancing leaves the
        // bytes exactly as written.
        EXPECT_EQ(id_for(c.seq, 0), want);   // without advancing, the file stays
        EXPECT_EQ(read_file(seqf), c.seq);
    }
    // No temporary copy may be left behind once the writes succeed.
    EXPECT_FALSE(file_exists(seqf + ".new"));
}

TEST_F(Uucp, MissingSequenceFileStartsFromProcessId)
{
    for (int advance : {0, 1}) {
        SCOPED_TRACE(advance);
        unlink(seqf.c_str());
        job_id_forget();
        char id[JOB_ID_SIZE], want[JOB_ID_SIZE];
        ASSERT_NE(job_id(seqf.c_str(), advance, id), nullptr);
        EXPECT_STREQ(id, job_id_digits((long)getpid(), want));
        // Both with and without advancing, a missing file is created holding the process id plus
        // one.
        EXPECT_EQ(read_file(seqf), std::to_string((long)getpid() + 1) + "\n");
    }
}

// The start-up makes a missing sequence file, holding what job_id would take,
// and leaves one that is there as it stands.
TEST_F(Uucp, StartUpMakesAMissingSequenceFileOnly)
{
    unlink(seqf.c_str());
    EXPECT_EQ(make_seqf(seqf.c_str()), 0);
    // make_seqf writes the process id itself, not plus one, which a non-advancing job_id then
    // reads back as the same id.
    EXPECT_EQ(read_file(seqf), std::to_string((long)getpid()) + "\n");
    job_id_forget();
    char id[JOB_ID_SIZE], want[JOB_ID_SIZE];
    EXPECT_STREQ(job_id(seqf.c_str(), 0, id), job_id_digits((long)getpid(), want));
    set_seq("17\n");
    EXPECT_EQ(make_seqf(seqf.c_str()), 0);
    EXPECT_EQ(read_file(seqf), "17\n");
    // An empty path returns success without touching any file.
    EXPECT_EQ(make_seqf(""), 0);                       // none set: nothing to make
    unlink(seqf.c_str());
    ASSERT_EQ(mkdir((seqf + ".new").c_str(), 0755), 0);   // it cannot be written
    // With a directory in the way of the temporary copy, make_seqf fails, logs that path, and
    // leaves no sequence file.
    EXPECT_EQ(make_seqf(seqf.c_str()), -1);
    EXPECT_TRUE(logged.has(seqf + ".new: Is a directory"));
    EXPECT_FALSE(file_exists(seqf));
    rmdir((seqf + ".new").c_str());
}

// Message-IDs read the number without advancing it, jobs advance it; the
// number kept between calls gives what the file holds after each step, also
// after a write that failed.
TEST_F(Uucp, KeptNumberFollowsTheFile)
{
    set_seq("61\n");
    // A non-advancing step returns the current number; an advancing one returns it and writes it
    // plus one. So after 63 is taken the file holds 64, which a read shows as "012".
    struct { int advance; const char *id, *file; } steps[] = {
        {0, "00z", "61\n"}, {0, "00z", "61\n"}, {1, "00z", "62\n"}, {0, "010", "62\n"},
        {1, "010", "63\n"}, {1, "011", "64\n"}, {0, "012", "64\n"},
    };
    char id[JOB_ID_SIZE];
    for (auto &st : steps) {
        ASSERT_NE(job_id(seqf.c_str(), st.advance, id), nullptr);
        EXPECT_STREQ(id, st.id);
        EXPECT_EQ(read_file(seqf), st.file);
    }
    // Another path is read on its own.
    std::string other = dir / "SEQF2";
    write_file(other, "0\n");
    EXPECT_STREQ(job_id(other.c_str(), 1, id), "000");
    // Reading a second path did not disturb the number kept for the first, which is still 64.
    EXPECT_STREQ(job_id(seqf.c_str(), 0, id), "012");

    // A failed advance keeps nothing: the file is read again, still 64.
    ASSERT_EQ(mkdir((seqf + ".new").c_str(), 0755), 0);
    EXPECT_EQ(job_id(seqf.c_str(), 1, id), nullptr);
    rmdir((seqf + ".new").c_str());
    write_file(seqf, "100\n");   // by hand, while nothing is kept
    // Had 64 been kept after the failure, this would give "012"; reading the hand-written 100
    // gives "01c" (62 + 38, and 38 is 'c').
    EXPECT_STREQ(job_id(seqf.c_str(), 1, id), "01c");
    EXPECT_EQ(read_file(seqf), "101\n");
}

TEST_F(Uucp, UnwritableSequenceFileRefusesToAdvance)
{
    set_seq("5\n");
    ASSERT_EQ(mkdir((seqf + ".new").c_str(), 0755), 0);   // the new copy cannot be made
    char id[JOB_ID_SIZE];
    EXPECT_EQ(job_id(seqf.c_str(), 1, id), nullptr);
    // Only the advancing path needs the temporary copy, so plain reads still succeed.
    EXPECT_STREQ(job_id(seqf.c_str(), 0, id), "005");     // the Message-ID use still works
    EXPECT_EQ(read_file(seqf), "5\n");

    // The job is refused before anything is written, and the queue stays.
    write_file(queue, "article\n");
    // The job needs an id before anything is written, so the refusal leaves only the queue
    // directory in the spool.
    EXPECT_EQ(make_spool(queue.c_str(), "site", 0, "rnews", 'C', 0), -1);
    EXPECT_EQ(read_file(queue), "article\n");
    EXPECT_EQ(entries(spool), std::set<std::string>{"queue/"});
}

TEST_F(Uucp, ConcurrentCallersNeverShareANumber)
{
    set_seq("100\n");
    constexpr int THREADS = 4, EACH = 40;
    std::vector<std::string> ids[THREADS];
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            char id[JOB_ID_SIZE];
            for (int i = 0; i < EACH; i++)
                if (job_id(seqf.c_str(), 1, id)) ids[t].push_back(id);
        });
    for (auto &th : threads) th.join();
    std::set<std::string> all;
    for (auto &v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), (size_t)(THREADS * EACH));
    // Every one of the 160 advances reached the file: 100 + 160 = 260.
    EXPECT_EQ(read_file(seqf), std::to_string(100 + THREADS * EACH) + "\n");
}

TEST_F(Uucp, DomainPath)
{
    // A dotted host adds "/", the part after its first dot, "/" and then its first label; a host
    // without a dot is appended directly; the file name is appended as given.
    struct { const char *host, *file, *out; } cases[] = {
        {"alpha.beta.gamma", nullptr, "sp/beta.gamma/alpha"},
        {"relay", nullptr, "sprelay"},
        {"relay", "/C.x", "sprelay/C.x"},
        {"a.b", "x", "sp/b/ax"},
    };
    for (auto &c : cases) {
        char buf[64] = "sp";
        EXPECT_STREQ(domain_path(buf, sizeof buf, c.host, c.file), c.out);
    }
    char small[8] = "sp";
    // A result that does not fit returns null and leaves the buffer's text as it was.
    EXPECT_EQ(domain_path(small, sizeof small, "alpha.beta", nullptr), nullptr);
    EXPECT_STREQ(small, "sp");
}

TEST_F(Uucp, UupcShortNames)
{
    // The remote name is cut to eight characters, and the letter before "X." or "D." becomes a
    // directory level that a name without it lacks.
    struct { const char *node, *file, *remote, *out; } cases[] = {
        {"mynode", "D.mynode0ABCd", "remote", "remote/D/#k^&c@_"},   // node name dropped
        {"mynode", "D.xyz", "remote", "remote/D/&p4m"},              // neither name: from 0
        {"mynode", "C.myXC001", "mysite", "mysite/C/&`d$ka1"},       // both match: remote's
        {"remote", "C.remoteC001", "remote", "remote/C/)jmx^`"},
        {"mynode", "X.abc", "farawaysite", "faraways/X/%ak&"},       // remote cut to 8
        {"node", "plain", "far", "far/35_w}m"},                      // no letter level
        {"longnodename", "D.longnode0zzzd", "r", "r/D/$04!)bc"},
        // The number stops growing once its top byte is used.
        {"n", "D.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "r", "r/D/#f357{alrxc%1%5w@th5'b&5(6'd"},
        {"n", "D.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaazzz", "r", "r/D/#f357{alrxc%1%5w@th5'b&5(6'd"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        char buf[64];
        EXPECT_STREQ(uupc_path(c.node, buf, sizeof buf, c.file, c.remote), c.out);
    }
}

TEST_F(Uucp, ShellQuote)
{
    // Single quotes keep $, backquotes and blanks literal; an embedded quote closes the quoting,
    // adds an escaped quote and reopens it.
    EXPECT_EQ(shell_quote("/a b/c"), "'/a b/c'");
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("$(x)`y`"), "'$(x)`y`'");
}

// The execute file for seq 61: node name cut to seven letters, "0", the id "00z", then "r" for the
// names on the remote side. The local copies end in "d" (articles) and "e" (this file).
static const char EXEC_TEXT[] =
    "R news news.example.org\n"
    "U news mynode12\n"
    "F D.mynode1000zr\n"
    "I D.mynode1000zr\n"
    "C rnews\n";
// Each S line sends a local file to its remote name; the execute file arrives as an X. file.
static const char CMD_TEXT[] =
    "S D.mynode1000zd D.mynode1000zr news - D.mynode1000zd 0666\n"
    "S D.mynode1000ze X.mynode1000zr news - D.mynode1000ze 0666\n";
// Two batch entries, each "#! rnews 6" followed by exactly six bytes.
static const char ARTICLES[] = "#! rnews 6\nline1\n#! rnews 6\nline2\n";

TEST_F(Uucp, PlainJobInDomainDirectory)
{
    set_seq("61\n");
    write_file(queue, ARTICLES);
    ASSERT_EQ(make_spool(queue.c_str(), "alphabetsoup.beta.gamma", 0, "rnews", 'C', 0), 0);
    std::string job = spool + "/beta.gamma";
    // The C. file takes the first eight letters of the site, the grade letter and the id; the job
    // lies in the directory that domain_path gives for the site's domain part.
    EXPECT_EQ(entries(job), (std::set<std::string>{"C.alphabetC00z", "D.mynode1000zd", "D.mynode1000ze"}));
    EXPECT_EQ(read_file(job + "/D.mynode1000ze"), EXEC_TEXT);
    EXPECT_EQ(read_file(job + "/D.mynode1000zd"), ARTICLES);
    EXPECT_EQ(read_file(job + "/C.alphabetC00z"), CMD_TEXT);
    EXPECT_FALSE(file_exists(queue));
    // One id serves all three files, so the counter advances only once.
    EXPECT_EQ(read_file(seqf), "62\n");
    EXPECT_EQ(logged.errors(), "");
}

TEST_F(Uucp, JobOfSiteWithoutDotLiesInSpool)
{
    set_seq("61\n");
    write_file(queue, ARTICLES);
    ASSERT_EQ(make_spool(queue.c_str(), "relay", 0, "rnews", 'x', 0), 0);
    // Without a dot the job lies directly in the spool, and the grade 'x' shows in the C. name.
    EXPECT_EQ(entries(spool), (std::set<std::string>{"queue/", "C.relayx00z", "D.mynode1000zd", "D.mynode1000ze"}));
    EXPECT_EQ(read_file(spool + "/C.relayx00z"), CMD_TEXT);
}

TEST_F(Uucp, CompressedJobs)
{
    // In these cases gzip yields a gunbatch header and the cat commands a cunbatch header.
    struct { const char *compressor; const char *header; } cases[] = {
        {"cat", "#! cunbatch\n"},
        {"/bin/cat -u", "#! cunbatch\n"},
        {"/usr/bin/gzip -c", "#! gunbatch\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.compressor);
        if (strstr(c.compressor, "gzip") && access("/usr/bin/gzip", X_OK) != 0) continue;
        // Each case starts from an empty spool with the same counter, so the file names repeat.
        remove_tree(spool);
        set_seq("61\n");
        write_file(queue, ARTICLES);
        cfg_set_text(cfg.KORVANCOMPRESSCALL, c.compressor);
        ASSERT_EQ(make_spool(queue.c_str(), "relay", 0, "rnews", 'C', 1), 0);
        std::string data = read_file(spool + "/D.mynode1000zd");
        ASSERT_EQ(data.rfind(c.header, 0), 0u);
        std::string body = data.substr(strlen(c.header));
        if (strstr(c.compressor, "gzip")) {
            ASSERT_GE(body.size(), 2u);
            // The body after the header must start with the gzip signature and decompress back to
            // the queue.
            EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
            write_file(dir / "x.gz", body);
            EXPECT_EQ(ksystem(("gzip -dc '" + dir.path + "/x.gz' > '" + dir.path + "/x'").c_str()), 0);
            EXPECT_EQ(read_file(dir / "x"), ARTICLES);
        } else {
            EXPECT_EQ(body, ARTICLES);
        }
        EXPECT_EQ(read_file(spool + "/D.mynode1000ze"), EXEC_TEXT);
        EXPECT_EQ(read_file(spool + "/C.relayC00z"), CMD_TEXT);
        EXPECT_FALSE(file_exists(queue));
        EXPECT_EQ(logged.errors(), "");
    }
}

TEST_F(Uucp, FailingCompressorSendsPlainQueue)
{
    // A compressor that fails or cannot be started still lets the job go out, with the queue
    // unchanged and an error logged.
    struct { const char *compressor; const char *error; } cases[] = {
        {"false", "returned 1"},
        {"", "Failed to run"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.compressor);
        remove_tree(spool);
        logged.clear();
        set_seq("61\n");
        write_file(queue, ARTICLES);
        cfg_set_text(cfg.KORVANCOMPRESSCALL, c.compressor);
        ASSERT_EQ(make_spool(queue.c_str(), "relay", 0, "rnews", 'C', 1), 0);
        EXPECT_EQ(read_file(spool + "/D.mynode1000zd"), ARTICLES);
        EXPECT_EQ(read_file(spool + "/C.relayC00z"), CMD_TEXT);
        EXPECT_FALSE(file_exists(queue));
        EXPECT_NE(logged.errors().find(c.error), std::string::npos) << logged.errors();
    }
}

TEST_F(Uucp, UupcJobUsesShortNames)
{
    set_seq("61\n");
    write_file(queue, ARTICLES);
    // The third argument selects UUPC short names. "faraway.site" is cut to "faraway." both for
    // the C. name and for the directory.
    ASSERT_EQ(make_spool(queue.c_str(), "faraway.site", 1, "rnews", 'd', 0), 0);
    char d[64], x[64], cmd[64];
    uupc_path("mynode12", d, sizeof d, "D.mynode1000zd", "faraway.site");
    uupc_path("mynode12", x, sizeof x, "D.mynode1000ze", "faraway.site");
    uupc_path("mynode12", cmd, sizeof cmd, "C.faraway.d00z", "faraway.site");
    EXPECT_EQ(std::string(cmd).rfind("faraway./C/", 0), 0u);
    // The execute file's local name also starts with "D.", so only C/ and D/ appear.
    EXPECT_EQ(entries(spool + "/faraway."), (std::set<std::string>{"C/", "D/"}));
    EXPECT_EQ(read_file(spool + "/" + x), EXEC_TEXT);
    EXPECT_EQ(read_file(spool + "/" + d), ARTICLES);
    EXPECT_EQ(read_file(spool + "/" + cmd), CMD_TEXT);   // full UUCP names inside
}

TEST_F(Uucp, DataFileThatCannotBeMadeKeepsQueue)
{
    set_seq("61\n");
    write_file(queue, ARTICLES);
    ASSERT_EQ(mkdir((spool + "/D.mynode1000zd").c_str(), 0755), 0);
    // A non-empty directory at the data file's name cannot be replaced, so the data file cannot be
    // written.
    ASSERT_EQ(mkdir((spool + "/D.mynode1000zd/x").c_str(), 0755), 0);   // not replaceable
    EXPECT_EQ(make_spool(queue.c_str(), "relay", 0, "rnews", 'C', 0), -1);
    EXPECT_EQ(read_file(queue), ARTICLES);
    // The execute file is already written, but no C. file names the job.
    EXPECT_EQ(read_file(spool + "/D.mynode1000ze"), EXEC_TEXT);   // left behind, never visible
    EXPECT_FALSE(file_exists(spool + "/C.relayC00z"));
    EXPECT_EQ(logged.errors().rfind(spool + "/D.mynode1000zd: ", 0), 0u);
}

TEST_F(Uucp, RefusesSiteNamesOutsideSpool)
{
    write_file(queue, ARTICLES);
    // Names that would climb out of the spool, start hidden, or are empty are refused before the
    // queue is touched.
    for (const char *name : {"../x", ".hidden", "a..b", ""})
        EXPECT_EQ(make_spool(queue.c_str(), name, 1, "rnews", 'C', 0), -1) << name;
    EXPECT_EQ(read_file(queue), ARTICLES);
}
