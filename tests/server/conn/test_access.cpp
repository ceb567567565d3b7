// Tests of the access files: host rules (last line wins, access and post
// words, patterns, the local rule by address only), user logins (exact and
// crypt passwords, patterns, no password in the log), control rules, and the
// reload when a file changes, also under concurrent logins.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdio.h>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "server/conn/access.h"
#include "server/cfg.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

static uint32_t ip(const char *dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

static std::string text_or_none(const char *p) { return p ? p : "(none)"; }

class Access : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    void SetUp() override
    {
        cfg.debug_flags = 0;
    }
    void TearDown() override
    {
        cfg.debug_flags = 0;
    }
    std::string file(const std::string &name, const std::string &text)
    {
        write_file(dir / name, text);
        return dir / name;
    }
};

// --- Host access file --------------------------------------------------------

struct HostCase {
    const char *host;
    const char *addr;
    int result;
    int post, read, xfer, read_auth, post_auth;
    const char *read_groups;
    const char *nopost_groups;
};

TEST_F(Access, HostRulesLastMatchingLineDecides)
{
    std::string path = file("nntp_access",
                            "# comment\n"
                            "DEFAULT read post\n"
                            "*.Example.COM b P/local.* comp.*,!comp.bin.*\n"
                            "feed.example.com x no\n"
                            "10.1.2.* R p/a.*,b.*\n"
                            "blocked.example.com z post\n"
                            "sec.example.com B nopost\n"
                            "twofields.example.com b\n");
    const HostCase cases[] = {
        {"other.org", "192.0.2.1", 0, 1, 1, 0, 0, 0, nullptr, nullptr},
        {"news.example.com", "192.0.2.2", 0, 1, 1, 1, 0, 1, "comp.*,!comp.bin.*", "local.*"},
        {"NEWS.EXAMPLE.COM", "192.0.2.2", 0, 1, 1, 1, 0, 1, "comp.*,!comp.bin.*", "local.*"},
        {"feed.example.com", "192.0.2.3", 0, 0, 0, 1, 0, 0, nullptr, nullptr},
        {"10.1.2.9", "10.1.2.9", 0, 1, 1, 0, 1, 0, nullptr, "a.*,b.*"},
        {"unnamed.net", "10.1.2.10", 0, 1, 1, 0, 1, 0, nullptr, "a.*,b.*"},
        {"blocked.example.com", "192.0.2.4", -1, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"sec.example.com", "192.0.2.5", 0, 0, 1, 1, 1, 0, nullptr, nullptr},
        // The two-field line is skipped: the *.example.com rule decides.
        {"twofields.example.com", "192.0.2.6", 0, 1, 1, 1, 0, 1, "comp.*,!comp.bin.*", "local.*"},
    };
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.host);
        access_perms p;
        memset(&p, 0x55, sizeof p);   // zeroed by the check in every case
        p.read_groups = p.nopost_groups = nullptr;
        int r = host_access(path.c_str(), c.host, ip(c.addr), &p);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(p.can_post, c.post);
        EXPECT_EQ(p.can_read, c.read);
        EXPECT_EQ(p.can_xfer, c.xfer);
        EXPECT_EQ(p.read_needs_auth, c.read_auth);
        EXPECT_EQ(p.post_needs_auth, c.post_auth);
        EXPECT_EQ(text_or_none(p.read_groups), text_or_none(c.read_groups));
        EXPECT_EQ(text_or_none(p.nopost_groups), text_or_none(c.nopost_groups));
        free_perms(&p);
    }
    EXPECT_EQ(logged.count("Access of blocked.example.com denied", LOG_WARNING), 1);
    // Each bad line once, by its place: file, line and what is wrong.
    EXPECT_EQ(logged.count("Bad line in " + path + ":6: 'blocked.example.com z post': access "
                           "letter 'z' is none of b, B, r, R, x, X: the rule denies", LOG_ERR), 1);
    EXPECT_EQ(logged.count("Bad line in " + path + ":8: 'twofields.example.com b': too few fields",
                           LOG_ERR), 1);
}

TEST_F(Access, HostWithoutMatchingRuleIsRefusedSilently)
{
    std::string path = file("nntp_access", "*.example.com b p\n");
    access_perms p{};
    EXPECT_EQ(host_access(path.c_str(), "news.other.org", ip("192.0.2.9"), &p), -1);
    EXPECT_EQ(logged.count("denied"), 0);
}

TEST_F(Access, WithoutHostFileOnlyLoopbackAddressesAreLocal)
{
    struct Case { const char *path; const char *host; const char *addr; int result; } cases[] = {
        {"", "localhost", "127.0.0.1", 0},
        {"missing", "whatever", "127.3.4.5", 0},
        // A name never makes a peer local.
        {"", "localhost", "192.0.2.1", -1},
        {"missing", "LOCALHOST", "10.0.0.1", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.addr);
        std::string path = *c.path ? dir / c.path : "";
        access_perms p{};
        EXPECT_EQ(host_access(path.c_str(), c.host, ip(c.addr), &p), c.result);
        EXPECT_EQ(p.can_read, c.result == 0);
        EXPECT_EQ(p.can_post, c.result == 0);
        EXPECT_EQ(p.can_xfer, c.result == 0);
        EXPECT_EQ(p.read_groups, nullptr);
    }
    EXPECT_EQ(logged.count("Remote access of localhost denied", LOG_WARNING), 2);
}

TEST_F(Access, FileWithoutRulesAdmitsNobodyNotEvenLoopback)
{
    std::string path = file("nntp_access", "# nothing but a comment\n");
    access_perms p{};
    EXPECT_EQ(host_access(path.c_str(), "localhost", ip("127.0.0.1"), &p), -1);
    std::string ctrl = file("ctrl_access", "\n");
    char letters[CTRL_LETTERS_SIZE];
    EXPECT_EQ(ctrl_perms_host(ctrl.c_str(), "localhost", ip("127.0.0.1"), 0, "root", letters), -1);
}

TEST_F(Access, HostTraceLinesUnderDebugP)
{
    cfg.debug_flags = DEBUG_PERM;
    std::string path = file("nntp_access", "default b P/junk comp.*\nother.org r no\n");
    access_perms p{};
    ASSERT_EQ(host_access(path.c_str(), "News.Example.com", ip("192.0.2.1"), &p), 0);
    free_perms(&p);
    EXPECT_EQ(logged.count("Checking permissions for news.example.com (192.0.2.1)"), 1);
    EXPECT_EQ(logged.count("news.example.com (192.0.2.1) doesn't match other.org"), 1);
    EXPECT_EQ(logged.count("News.Example.com both post/junk comp.*"), 1);
    EXPECT_EQ(logged.count("Authentication required for posting"), 1);
}

// --- Reloading ------------------------------------------------------------------

TEST_F(Access, TableFollowsTheFileAndItsName)
{
    cfg.debug_flags = DEBUG_PERM;
    std::string path = file("nntp_access", "host.example.com r no\n");
    access_perms p{};
    EXPECT_EQ(host_access(path.c_str(), "host.example.com", ip("192.0.2.1"), &p), 0);
    EXPECT_EQ(p.can_xfer, 0);
    EXPECT_EQ(host_access(path.c_str(), "host.example.com", ip("192.0.2.1"), &p), 0);
    EXPECT_EQ(logged.count("No change in " + path), 1);
    EXPECT_EQ(logged.count("(Re)Loading " + path + ", 1 lines"), 1);

    // Same size and modification time, but a new file (another inode).
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string fresh = file("nntp_access.new", "host.example.com x no\n");
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
    EXPECT_EQ(host_access(path.c_str(), "host.example.com", ip("192.0.2.1"), &p), 0);
    EXPECT_EQ(p.can_xfer, 1);
    EXPECT_EQ(p.can_read, 0);

    // Another file named with the same contents' time: the name counts too.
    std::string other = file("other_access", "host.example.com b no\n");
    EXPECT_EQ(host_access(other.c_str(), "host.example.com", ip("192.0.2.1"), &p), 0);
    EXPECT_EQ(p.can_read, 1);
    EXPECT_EQ(p.can_xfer, 1);

    // A vanished file is no longer consulted: the local rule applies.
    ASSERT_EQ(unlink(other.c_str()), 0);
    EXPECT_EQ(host_access(other.c_str(), "host.example.com", ip("192.0.2.1"), &p), -1);
    EXPECT_EQ(host_access(other.c_str(), "host.example.com", ip("127.0.0.1"), &p), 0);
}

// A running server keeps the rules it has when the file it re-reads has a
// bad line: a mistyped peer line must not cut the peer off. It says so once,
// and takes the file when it is mended.
TEST_F(Access, ReReadWithABadLineKeepsTheRulesInForce)
{
    std::string path = file("nntp_access", "default r p\npeer.example x n\n");
    access_perms p{};
    EXPECT_EQ(host_access(path.c_str(), "peer.example", ip("192.0.2.1"), &p), 0);
    EXPECT_EQ(p.can_xfer, 1);
    write_file(path, "default r p\n# the peer, mistyped\npeer.example x\nnew.example b p\n");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(host_access(path.c_str(), "peer.example", ip("192.0.2.1"), &p), 0);
        EXPECT_EQ(p.can_xfer, 1);
        EXPECT_EQ(p.can_read, 0);
        EXPECT_EQ(host_access(path.c_str(), "new.example", ip("192.0.2.2"), &p), 0);
        EXPECT_EQ(p.can_xfer, 0);     // not yet: the default rule of the rules in force
    }
    EXPECT_EQ(logged.errors(),
              "Bad line in " + path + ":3: 'peer.example x': too few fields|" + path +
                  " has 1 bad line: the rules read from it before stay in force");
    write_file(path, "default r p\npeer.example x n\nnew.example b p\n");
    EXPECT_EQ(host_access(path.c_str(), "new.example", ip("192.0.2.2"), &p), 0);
    EXPECT_EQ(p.can_xfer, 1);
    EXPECT_EQ(host_access(path.c_str(), "peer.example", ip("192.0.2.1"), &p), 0);
    EXPECT_EQ(p.can_xfer, 1);
}

TEST_F(Access, EmptyFileIsReadAgainAtTheNextCheck)
{
    std::string path = file("user_access", "# empty for now\n");
    access_perms p{};
    EXPECT_EQ(user_access(path.c_str(), "alice", "pw", &p), -1);
    // Same size, inode and modification time: only the fact that nothing
    // was loaded makes it read the file again.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    FILE *f = fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fputs("alice pw\n#12345\n", f);
    fclose(f);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(user_access(path.c_str(), "alice", "pw", &p), 0);
}

// --- User access file -----------------------------------------------------------

static std::string make_crypt(const char *password)
{
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof *data);
    const char *h = crypt_r(password, "$6$k0rvanSalt$", data.get());
    return h ? h : "";
}

TEST_F(Access, UserRules)
{
    std::string hash = make_crypt("Open Sesame");
    ASSERT_FALSE(hash.empty());
    ASSERT_EQ(hash.substr(0, 3), "$6$");
    std::string path = file("user_access",
                            "alice early\n"
                            "alice Secret\n"
                            "bob * comp.*,sci.*/comp.test\n"
                            "carol " + hash + " /local.*\n"
                            "guest* pw misc.*\n"
                            "lonely\n");
    struct Case {
        const char *user, *password;
        int result;
        const char *read_groups, *nopost_groups;
    } cases[] = {
        {"alice", "Secret", 0, "host.*", "host.no"},
        {"ALICE", "Secret", 0, "host.*", "host.no"},      // names match as patterns
        {"alice", "secret", -1, "host.*", "host.no"},     // passwords are exact
        {"alice", "early", -1, "host.*", "host.no"},      // only the last rule decides
        {"alice", "Secret ", -1, "host.*", "host.no"},
        {"bob", "anything", 0, "comp.*,sci.*", "comp.test"},
        {"carol", "Open Sesame", 0, "host.*", "local.*"},
        {"carol", "open sesame", -1, "host.*", "host.no"},
        {"carol", hash.c_str(), -1, "host.*", "host.no"}, // the stored hash is no password
        {"guest7", "pw", 0, "misc.*", "host.no"},
        {"dave", "Secret", -1, "host.*", "host.no"},
        {"lonely", "", -1, "host.*", "host.no"},          // its line was skipped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.password);
        access_perms p{};
        p.can_read = p.can_post = 1;
        p.read_needs_auth = p.post_needs_auth = 1;
        p.read_groups = strdup("host.*");
        p.nopost_groups = strdup("host.no");
        EXPECT_EQ(user_access(path.c_str(), c.user, c.password, &p), c.result);
        EXPECT_EQ(p.read_needs_auth, c.result == 0 ? 0 : 1);
        EXPECT_EQ(p.post_needs_auth, c.result == 0 ? 0 : 1);
        EXPECT_EQ(p.can_read, 1);
        EXPECT_EQ(p.can_xfer, 0);
        EXPECT_EQ(text_or_none(p.read_groups), c.read_groups);
        EXPECT_EQ(text_or_none(p.nopost_groups), c.nopost_groups);
        free_perms(&p);
    }
    EXPECT_EQ(logged.count("Bad password from alice", LOG_NOTICE), 3);
    // A line of the user file is told without its text, which may hold a password.
    EXPECT_EQ(logged.count("Bad line in " + path + ":6: too few fields", LOG_ERR), 1);
    EXPECT_EQ(logged.count("lonely"), 0);
    EXPECT_EQ(logged.count("Bad password from dave"), 0);
}

TEST_F(Access, PasswordsNeverReachTheLog)
{
    cfg.debug_flags = -1;   // every trace on
    std::string path = file("user_access", "alice Tr0ub4dor\n");
    access_perms p{};
    user_access(path.c_str(), "alice", "Tr0ub4dor", &p);
    user_access(path.c_str(), "alice", "Wr0ngPassw0rd", &p);
    free_perms(&p);
    EXPECT_EQ(logged.count("Tr0ub4dor"), 0);
    EXPECT_EQ(logged.count("Wr0ngPassw0rd"), 0);
    EXPECT_EQ(logged.count("Checking permissions for alice"), 2);
}

TEST_F(Access, WithoutUserFileNoLoginSucceeds)
{
    std::string path = dir / "user_access";
    access_perms p{};
    p.read_needs_auth = 1;
    EXPECT_EQ(user_access(path.c_str(), "alice", "x", &p), -1);
    EXPECT_EQ(user_access("", "alice", "x", &p), -1);
    EXPECT_EQ(p.read_needs_auth, 1);
    EXPECT_EQ(logged.count(path + " not found, access denied", LOG_ERR), 1);
}

// Logins while the file is rewritten: every lookup sees one whole table, and
// a reload never frees rows that a lookup still reads (checked under ASan).
TEST_F(Access, ConcurrentLoginsDuringReloads)
{
    std::string path = file("user_access", "alice pw a.*\n");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop) {
                access_perms p{};
                int r = user_access(path.c_str(), "alice", "pw", &p);
                // Every version of the file (each renamed in whole) admits alice.
                if (r != 0 || !p.read_groups || p.read_groups[0] != 'a')
                    failures++;
                free_perms(&p);
            }
        });
    for (int i = 0; i < 200; i++) {
        std::string tmp = dir / "user_access.tmp";
        write_file(tmp, "# version " + std::to_string(i) + "\nbob x\nalice pw a" +
                            std::string((size_t)(i % 7), 'x') + ".*\n");
        rename(tmp.c_str(), path.c_str());
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// --- Control access file --------------------------------------------------------

TEST_F(Access, ControlRules)
{
    std::string path = file("ctrl_access",
                            "* admin *\n"
                            "*.example.com oper hs\n"
                            "ops.example.com * mF\n"
                            "OPS.example.com guest s\n"
                            "192.0.2.* bot SHU\n"
                            "badline.example.com nothing\n");
    struct Case {
        const char *host, *addr, *user;
        int result;
        const char *letters;
    } cases[] = {
        {"ops.example.com", "192.0.2.1", "guest", 0, "s"},
        {"ops.example.com", "198.51.100.1", "oper", 0, "mF"},
        // The user of the later rule does not match: the earlier rule decides.
        {"ops.example.com", "198.51.100.1", "admin", 0, "mF"},
        {"news.example.com", "198.51.100.2", "oper", 0, "hs"},
        {"News.Example.COM", "198.51.100.2", "admin", 0, "*"},
        {"anywhere.org", "192.0.2.77", "bot", 0, "SHU"},
        {"anywhere.org", "198.51.100.3", "bot", -1, ""},
        {"localhost", "127.0.0.1", "bot", -1, ""},   // the file decides, also for loopback
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + "@" + c.host);
        char letters[CTRL_LETTERS_SIZE] = "";
        EXPECT_EQ(ctrl_perms_host(path.c_str(), c.host, ip(c.addr), 0, c.user, letters), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(letters, c.letters);
        }
    }
    EXPECT_EQ(logged.count("Bad line in " + path + ":6: 'badline.example.com nothing': too few "
                           "fields", LOG_ERR), 1);
}

TEST_F(Access, ControlLettersThatNoCommandHasAreTold)
{
    set_ctrl_command_letters("fghs");
    std::string path = file("ctrl_access", "* oper fqZq\n* admin *\n");
    char letters[CTRL_LETTERS_SIZE] = "";
    EXPECT_EQ(ctrl_perms_host(path.c_str(), "h", ip("192.0.2.1"), 0, "oper", letters), 0);
    EXPECT_STREQ(letters, "fqZq");    // the rule stands: the letters no command has grant nothing
    EXPECT_EQ(ctrl_perms_host(path.c_str(), "h", ip("192.0.2.1"), 0, "admin", letters), 0);
    set_ctrl_command_letters("");
    EXPECT_EQ(logged.errors(), "Bad line in " + path + ":1: '* oper fqZq': no control command "
                               "has the letters qZ");
}

TEST_F(Access, ControlWithoutFileNeedsALocalSocketOfRootOrOurUser)
{
    const long me = (long)geteuid(), other = me == 65534 ? 65533 : 65534;
    struct Case {
        const char *host, *addr;
        long uid;
        int result;
        const char *log;   // the refusal's line
    } cases[] = {
        {"localhost", "127.0.0.1", 0, 0, nullptr},
        {"localhost", "127.0.0.1", me, 0, nullptr},
        {"localhost", "127.0.0.1", other, -1, "Local control access of 127.0.0.1 denied for uid"},
        {"localhost", "127.0.0.1", -1, -1, "Local control access of 127.0.0.1 denied, sending socket not found"},
        {"LocalHost", "192.0.2.1", 0, -1, "Remote control access of localhost denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " uid " + std::to_string(c.uid));
        logged.clear();
        char letters[CTRL_LETTERS_SIZE] = "";
        EXPECT_EQ(ctrl_perms_host((dir / "none").c_str(), c.host, ip(c.addr), c.uid, "root",
                                  letters), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(letters, "*");
        } else {
            EXPECT_EQ(logged.count(c.log, LOG_NOTICE), 1);
        }
    }
    // Run as root, our own user above is root too: a child that runs as
    // nobody checks that the server's own user counts for itself.
    if (me == 0) {
        const std::string none = dir / "none";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char l[CTRL_LETTERS_SIZE] = "";
            const uint32_t lo = ip("127.0.0.1");
            bool ok = setuid(65534) == 0 &&
                      ctrl_perms_host(none.c_str(), "localhost", lo, 65534, "x", l) == 0 &&
                      ctrl_perms_host(none.c_str(), "localhost", lo, 0, "x", l) == 0 &&
                      ctrl_perms_host(none.c_str(), "localhost", lo, 65533, "x", l) == -1;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // With the file, its rules decide whoever owns the socket.
    std::string path = file("ctrl_access", "127.0.0.1 * s\n");
    char letters[CTRL_LETTERS_SIZE] = "";
    EXPECT_EQ(ctrl_perms_host(path.c_str(), "localhost", ip("127.0.0.1"), other, "x", letters), 0);
    EXPECT_STREQ(letters, "s");
}

TEST_F(Access, LongControlLettersAreCutToTheBuffer)
{
    std::string path = file("ctrl_access", "* root " + std::string(300, 's') + "\n");
    char letters[CTRL_LETTERS_SIZE + 8];
    memset(letters, '#', sizeof letters);
    ASSERT_EQ(ctrl_perms_host(path.c_str(), "h", ip("192.0.2.1"), 0, "root", letters), 0);
    EXPECT_EQ(strlen(letters), (size_t)CTRL_LETTERS_SIZE - 1);
    EXPECT_EQ(letters[CTRL_LETTERS_SIZE], '#');
}

namespace {

// A UDP socket bound to a free port of the family's loopback or wildcard
// address; its port in *port. -1 when the family is not available.
int bound_udp(int family, bool wildcard, uint16_t *port)
{
    int s = socket(family, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *sa = (sockaddr_in *)&ss;
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
        len = sizeof *sa;
    } else {
        auto *sa = (sockaddr_in6 *)&ss;
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_any;
        len = sizeof *sa;
    }
    if (bind(s, (sockaddr *)&ss, len) != 0 || getsockname(s, (sockaddr *)&ss, &len) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(family == AF_INET ? ((sockaddr_in *)&ss)->sin_port
                                    : ((sockaddr_in6 *)&ss)->sin6_port);
    return s;
}

const uint32_t LO = htonl(INADDR_LOOPBACK);

sockaddr_in loopback_peer(uint16_t port)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(port);
    return peer;
}

} // namespace

TEST_F(Access, ControlPeerFromDatagramAddress)
{
    uint16_t port = 0;
    int s = bound_udp(AF_INET, false, &port);
    ASSERT_GE(s, 0);
    sockaddr_in peer = loopback_peer(port);
    char letters[CTRL_LETTERS_SIZE] = "";
    EXPECT_EQ(ctrl_perms("", &peer, 119, LO, "root", letters), 0);
    EXPECT_STREQ(letters, "*");
    std::string path = file("ctrl_access", "127.0.0.1 root gs\n");
    EXPECT_EQ(ctrl_perms(path.c_str(), &peer, 119, LO, "root", letters), 0);
    EXPECT_STREQ(letters, "gs");
    EXPECT_EQ(ctrl_perms(path.c_str(), nullptr, 119, LO, "root", letters), -1);
    close(s);
    // The socket is gone: nobody can be shown to have sent from that port.
    EXPECT_EQ(ctrl_perms("", &peer, 119, LO, "root", letters), -1);
}

// The owner is found by the kernel's exact lookup and, where that cannot be
// asked, from the socket tables: for unconnected senders on the loopback
// address, the wildcard or an IPv6 dual-stack socket, and for a sender
// connected to the control port.
TEST_F(Access, SendingSocketOwnerFromTheSocketTables)
{
    long uid = -7;
    uint16_t control_port = 0;
    int control = bound_udp(AF_INET, false, &control_port);
    ASSERT_GE(control, 0);
    struct Case {
        int family;
        bool wildcard, connected;
    } cases[] = {{AF_INET, false, false}, {AF_INET, true, false}, {AF_INET6, true, false},
                 {AF_INET, false, true}};
    for (bool diag : {true, false}) {
        set_sock_diag(diag);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.family) + (c.wildcard ? " wildcard" : " loopback") +
                         (c.connected ? " connected" : "") + (diag ? " sock_diag" : " tables"));
            uint16_t port = 0;
            int s = bound_udp(c.family, c.wildcard, &port);
            if (s < 0 && c.family == AF_INET6)
                continue;   // no IPv6 here
            ASSERT_GE(s, 0);
            sockaddr_in to = loopback_peer(control_port);
            if (c.connected) {
                ASSERT_EQ(connect(s, (sockaddr *)&to, sizeof to), 0);
            }
            sockaddr_in peer = loopback_peer(port);
            uid = -7;
            EXPECT_EQ(udp_peer_owner(&peer, control_port, LO, &uid), 0);
            EXPECT_EQ(uid, (long)geteuid());
            close(s);
            EXPECT_EQ(udp_peer_owner(&peer, control_port, LO, &uid), -1);
        }
    }
    set_sock_diag(true);
    // The sender's port now held by a socket connected elsewhere, which
    // takes no reply: the kernel names no sender, and its port proves nothing.
    {
        uint16_t port = 0, other_port = 0;
        int other = bound_udp(AF_INET, false, &other_port);
        int s = bound_udp(AF_INET, false, &port);
        ASSERT_GE(other, 0);
        ASSERT_GE(s, 0);
        sockaddr_in to = loopback_peer(other_port);
        ASSERT_EQ(connect(s, (sockaddr *)&to, sizeof to), 0);
        sockaddr_in peer = loopback_peer(port);
        EXPECT_EQ(udp_peer_owner(&peer, control_port, LO, &uid), -1);
        close(s);
        close(other);
    }
    // A sender connected to a control socket on another loopback address, or
    // on every address: the reply comes from the address it sent to.
    for (uint32_t bound : {htonl(0x7f000002), htonl(INADDR_ANY)}) {
        SCOPED_TRACE(bound);
        int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = bound;
        socklen_t len = sizeof at;
        ASSERT_EQ(bind(ctl, (sockaddr *)&at, sizeof at), 0);
        ASSERT_EQ(getsockname(ctl, (sockaddr *)&at, &len), 0);
        if (bound == htonl(INADDR_ANY))
            at.sin_addr.s_addr = LO;
        uint16_t port = 0;
        int s = bound_udp(AF_INET, false, &port);
        ASSERT_GE(s, 0);
        ASSERT_EQ(connect(s, (sockaddr *)&at, sizeof at), 0);
        sockaddr_in peer = loopback_peer(port);
        uid = -7;
        EXPECT_EQ(udp_peer_owner(&peer, ntohs(at.sin_port), bound, &uid), 0);
        EXPECT_EQ(uid, (long)geteuid());
        if (bound != htonl(INADDR_ANY)) {   // a reply from 127.0.0.1 would not reach it
            EXPECT_EQ(udp_peer_owner(&peer, ntohs(at.sin_port), LO, &uid), -1);
        }
        close(s);
        close(ctl);
    }
    close(control);
    sockaddr_in none = loopback_peer(0);
    EXPECT_EQ(udp_peer_owner(&none, 119, LO, &uid), -1);
    EXPECT_EQ(udp_peer_owner(nullptr, 119, LO, &uid), -1);

    if (geteuid() != 0)
        return;   // a socket of another user needs root to make
    int ports[2], hold[2];   // the child's port comes back; it waits until hold closes
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ports[0]);
        close(hold[1]);
        uint16_t p = 0;
        int s = setuid(65534) == 0 ? bound_udp(AF_INET, false, &p) : -1;
        if (write(ports[1], &p, sizeof p) != (ssize_t)sizeof p)
            _exit(1);
        char c;
        (void)!read(hold[0], &c, 1);
        close(s);
        _exit(0);
    }
    close(ports[1]);
    close(hold[0]);
    uint16_t port = 0;
    EXPECT_EQ(read(ports[0], &port, sizeof port), (ssize_t)sizeof port);
    EXPECT_NE(port, 0);
    sockaddr_in peer = loopback_peer(port);
    EXPECT_EQ(udp_peer_owner(&peer, 119, LO, &uid), 0);
    EXPECT_EQ(uid, 65534);
    char letters[CTRL_LETTERS_SIZE] = "";
    EXPECT_EQ(ctrl_perms("", &peer, 119, LO, "root", letters), -1);
    close(hold[1]);
    close(ports[0]);
    int status;
    waitpid(child, &status, 0);
}
