// Tests of the control channel and the server modes: request parsing and the
// sender check, the mode transitions with their effect on the history and the
// active file, refusing and allowing connections, the grab handshake against
// connection threads, shut-down and abort exits, the channel closed at the
// end of the run, and the UDP exchange itself.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <optional>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "server/cfg.h"
#include "server/conn/access.h"
#include "server/control/control.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"
#include "tests/testutil_server.h"

// Runs the control channel's request handling directly and, at the end, over a real UDP socket.
// ask copies a request into a NUL-terminated buffer, gives it a loopback sender address owned by
// this process and collects an Answer: whether handle_request sent a reply, the reply text, and
// whether the access check refused it. Before each test the Control fixture resets the shared mode
// globals, points the configuration at a history file and an active file in a temp directory,
// starts the stores and adds one message-id. Exits run in death-test children, with
// set_control_exit hooks that check state before ending.
static std::string req(const std::vector<std::string> &fields)
{
    std::string s;
    // Fields are joined with one 0x01 byte between each pair and none at either end, so {"root",
    // "s"} gives the six bytes "root", 0x01, "s".
    for (size_t i = 0; i < fields.size(); i++)
        s += (i ? "\x01" : "") + fields[i];
    return s;
}

// sent is handle_request's return value and reply its text. In the cases below, refused is true
// only when the reply is "1 No permission".
struct Answer {
    bool sent;
    std::string reply;
    bool refused;
};

// The sender of ask's requests: a loopback UDP socket of this process, kept
// open, so that the sender check finds its owner.
static sockaddr_in sender_address()
{
    // Built once. Binding with port 0 lets the system pick a free port, and getsockname writes
    // that port back into sa. Any failure aborts, since no test can run without a sender.
    static sockaddr_in peer = [] {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        socklen_t len = sizeof sa;
        if (s < 0 || bind(s, (sockaddr *)&sa, sizeof sa) != 0 ||
            getsockname(s, (sockaddr *)&sa, &len) != 0)
            abort();
        return sa;
    }();
    return peer;
}

static Answer ask(const std::string &request)
{
    std::vector<char> buf(request.begin(), request.end());
    // The trailing NUL lies past the counted length, because only request.size() is passed on.
    buf.push_back('\0');
    sockaddr_in peer = sender_address();
    // Starts all false, so a path that sets neither field reads as no reply and no refusal.
    Answer a{false, "", false};
    a.sent = handle_request(buf.data(), (int)request.size(), &peer, &a.reply, &a.refused);
    return a;
}

static std::string ask_reply(const std::vector<std::string> &fields)
{
    Answer a = ask(req(fields));
    // A marker that no real reply equals, so a missing reply fails the comparison with a readable
    // value.
    return a.sent ? a.reply : "(no reply)";
}

// Added by SetUp; history_readable looks it up.
static const char *const MSGID = "<one@example.com>";

class Control : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    // Declared after dir, so these members are initialised after it and name files inside it.
    std::string history = dir / "history";
    std::string active = dir / "active";

    void SetUp() override
    {
        // A tick of 1 ms makes a grab that is waiting for clients give up quickly.
        set_control_tick_ms(1);
        servermode = MODE_RUNNING;
        server_paused = 0;
        in_command = 0;
        downshut = 0;
        set_modereason(nullptr);
        set_reject_reason(nullptr);
        // Cleared here so that only SenderMustHoldTheLetter names an access file.
        cfg_set_text(cfg.KORVANCTRLACCESSFILE, "");
        cfg_set_text(cfg.KORVANHISTORY, history.c_str());
        cfg_set_text(cfg.KORVANACTIVEFILE, active.c_str());
        ASSERT_NO_FATAL_FAILURE(start_stores({dir.path, active, "", history}));
        long now = (long)time(nullptr);
        // Gives history_readable an entry to find.
        ASSERT_EQ(history_add(MSGID, now, 0, now, 10, "misc.test:1"), 0);
    }
    void TearDown() override
    {
        stop_stores();
        // Reset after the stores stop, because some tests leave a client counted in.
        in_command = 0;
        server_paused = 0;
    }

    // Reads 1 only while the history is open; the paused and throttled cases below expect
    // otherwise.
    static bool history_readable() { return history_has(MSGID) == 1; }
    // Fails while the history is read-only (flushed) or closed. The callers pass a fresh id each
    // time.
    static bool history_writable(const char *id)
    {
        long now = (long)time(nullptr);
        return history_add(id, now, 0, now, 10, "misc.test:2") == 0;
    }
    static void add_group(const char *name)
    {
        // snprintf cuts names longer than 63 bytes.
        char buf[64];
        snprintf(buf, sizeof buf, "%s", name);
        ASSERT_EQ(add_active(buf, 1, 0, 'y', "tester", nullptr), 0);
    }
    bool active_file_has(const std::string &group)
    {
        // Matches the group at the start of a line and followed by a space, either after a newline
        // or at the very start of the file (rfind from position 0 only tests the prefix).
        return read_file(active).find("\n" + group + " ") != std::string::npos ||
               read_file(active).rfind(group + " ", 0) == 0;
    }
};

// --- Requests -----------------------------------------------------------------

TEST_F(Control, RequestParsing)
{
    // many ends up with exactly 32 fields and is accepted; too_many has 33.
    std::vector<std::string> many = {"root", "s"};
    while (many.size() < 32)
        many.push_back("arg");
    std::vector<std::string> too_many = many;
    too_many.push_back("one more");
    // One byte over the longest reason allowed.
    const std::string long_reason((size_t)CTRL_REASON_MAX + 1, 'r');
    struct Case {
        std::string request;
        const char *reply;   // nullptr: no reply at all
    } cases[] = {
        {"", nullptr},
        {"root", nullptr},                     // no 0x01: not a request
        {req({"root", ""}), "1 Bad command"},  // empty letter field
        {req({"root", "Z", "x"}), "1 Bad command"},
        {req({"root", "s"}), "0 Server running"},
        {req({"root", "status please"}), "0 Server running"},   // only the first character
        {req({"root", "S"}), "1 Connections allowed"},
        {req({"root", "b"}), "1 Not implemented"},
        {req(many), "0 Server running"},
        {req(too_many), "1 Too many fields"},
        {req({"root", "C"}), "1 Missing reason"},
        {req({"root", "C", ""}), "1 Missing reason"},
        {req({"root", "C", long_reason}), "1 Reason too long"},
        {req({"root", "C", "two\r\nlines"}), "1 Bad character in reason"},
        {req({"root", "F"}), "1 Missing reason"},
        {req({"root", "q"}), "1 Missing reason"},   // the server stays up
        {req({"root", "x"}), "1 Missing reason"},
        {req({"root", "S"}), "1 Connections allowed"},   // nothing above changed anything
    };
    // No access file is set, so no case is refused.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Answer a = ask(c.request);
        EXPECT_EQ(a.sent, c.reply != nullptr);
        if (c.reply) {
            EXPECT_EQ(a.reply, c.reply);
        }
        EXPECT_FALSE(a.refused);
    }
    EXPECT_EQ(servermode.load(), MODE_RUNNING);
    EXPECT_EQ(downshut.load(), 0);
    // The two unknown letters are the empty letter field and "Z". Requests without a 0x01 byte log
    // nothing.
    EXPECT_EQ(logged.count("Got unknown command", LOG_ERR), 2);
}

// Letters are exact: each of a lower- and upper-case pair reaches its own
// handler, and letters outside the channel's set are bad commands.
TEST_F(Control, EveryLetterReachesItsOwnHandler)
{
    // Many letters are reached through an argument check: a reply such as "Missing group name"
    // shows that the handler for that letter ran.
    const char *const missing_group = "1 Missing group name";
    const char *const missing_id = "1 Missing message-id";
    const char *const missing_reason = "1 Missing reason";
    const char *const none = "1 Not implemented";
    struct Case {
        std::vector<std::string> fields;
        const char *reply;
    } cases[] = {
        {{"root", "a"}, missing_id},             {{"root", "A"}, none},
        {{"root", "b"}, none},                   {{"root", "c"}, missing_id},
        {{"root", "C"}, missing_reason},         {{"root", "d"}, none},
        {{"root", "D", "x"}, "1 Already allowed"},
        {{"root", "e", "no.site"}, "1 No such site"},
        {{"root", "E", "nobody.example"}, "1 failed"},
        {{"root", "f", "no.site"}, "1 No such site"},
        {{"root", "F"}, missing_reason},         {{"root", "g"}, "0 OK"},
        {{"root", "G", "99999"}, "1 not available"},
        {{"root", "h", "x"}, "1 Already running"},
        {{"root", "H", "99999"}, "1 not available"},
        {{"root", "i"}, none},                   {{"root", "j"}, none},
        {{"root", "k"}, missing_group},          {{"root", "l"}, "1 Unknown parameter"},
        {{"root", "m"}, missing_reason},         {{"root", "n"}, none},
        {{"root", "o"}, none},                   {{"root", "p"}, missing_group},
        {{"root", "q"}, missing_reason},         {{"root", "r"}, missing_reason},
        {{"root", "R", "nothing"}, "1 failed"},  {{"root", "s"}, "0 Server running"},
        {{"root", "S"}, "1 Connections allowed"},
        {{"root", "t"}, none},                   {{"root", "u"}, missing_group},
        {{"root", "U", "99999"}, "1 not available"},
        {{"root", "v"}, none},                   {{"root", "w"}, none},
        {{"root", "x"}, missing_reason},         {{"root", "Y", "sideways"}, "1 bad mode"},
        {{"root", "z"}, none},
        {{"root", "B"}, "1 Bad command"},        {{"root", "I"}, "1 Bad command"},
        {{"root", "T"}, "1 Bad command"},        {{"root", "X"}, "1 Bad command"},
        {{"root", "y"}, "1 Bad command"},        {{"root", "?"}, "1 Bad command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(req(c.fields));
        EXPECT_EQ(ask_reply(c.fields), c.reply);
    }
    EXPECT_EQ(servermode.load(), MODE_RUNNING);
    EXPECT_EQ(downshut.load(), 0);
}

TEST_F(Control, SenderMustHoldTheLetter)
{
    std::string path = dir / "ctrl_access";
    // Read by the cases below: oper from loopback holds only h and s, admin from any host holds
    // every letter, and guest has no line.
    write_file(path, "127.0.0.1 oper hs\n* admin *\n");
    cfg_set_text(cfg.KORVANCTRLACCESSFILE, path.c_str());
    struct Case {
        std::vector<std::string> fields;
        const char *reply;
        bool refused;
    } cases[] = {
        {{"oper", "m", "maint"}, "1 No permission", true},
        {{"oper", "s"}, "0 Server running", false},
        {{"guest", "s"}, "1 No permission", true},
        {{"guest", "Z"}, "1 Bad command", false},   // no access check for a bad letter
        {{"admin", "S"}, "1 Connections allowed", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(req(c.fields));
        Answer a = ask(req(c.fields));
        EXPECT_TRUE(a.sent);
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_EQ(a.refused, c.refused);
    }
    EXPECT_EQ(servermode.load(), MODE_RUNNING);
}

TEST_F(Control, RefusalLogLinesAreLimited)
{
    // A window long enough that a loaded machine sends the ten within it.
    set_refusal_log_limit(3, 2000);
    // At most 3 lines per 2000 ms, so the ten requests log 3 and the other 7 are only counted.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(ask_reply({"root", "Z"}), "1 Bad command");
    EXPECT_EQ(logged.count("Got unknown command"), 3);
    ms_sleep(2100);
    // After the window has passed, the next refusal is logged and the 7 skipped lines are reported
    // in a single notice.
    EXPECT_EQ(ask_reply({"root", "Z"}), "1 Bad command");
    EXPECT_EQ(logged.count("Got unknown command"), 4);
    EXPECT_EQ(logged.count("7 control refusals not logged", LOG_NOTICE), 1);
    // Restores the limit that the other tests run with.
    set_refusal_log_limit(CTRL_REFUSAL_LOG_BURST, 60000);
}

// A number out of its range refuses the whole request and changes nothing.
TEST_F(Control, NumbersOutOfRangeAreRefused)
{
    // Known values, so the checks after the loop can show that no case changed anything.
    cfg.max_connections = 7;
    cfg.max_threads = 8;
    cfg.force_followup = 0;
    cfg.link_emulation = 1;
    cfg.debug_flags = 0;
    const char *const range = "1 Number out of range";
    struct Case {
        std::vector<std::string> fields;
        const char *reply;
    } cases[] = {
        {{"root", "l", "l", "c99999999999999999999"}, range},
        {{"root", "l", "l", "c4294967297"}, range},            // would wrap to 1
        {{"root", "l", "l", "t5 c2147483648"}, range},          // t is not set either
        {{"root", "l", "F", "2147483648"}, range},
        {{"root", "l", "Q", "99999999999999999999999"}, range},
        {{"root", "a", "<new@example.com>", "99999999999999999999", "0", "0", "misc.test:9"},
         range},
        {{"root", "G", "99999999999"}, "1 not available"},
        {{"root", "H", "4294967296"}, "1 not available"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(req(c.fields));
        EXPECT_EQ(ask_reply(c.fields), c.reply);
    }
    EXPECT_EQ(cfg.max_connections.load(), 7);
    EXPECT_EQ(cfg.max_threads.load(), 8);
    EXPECT_EQ(cfg.force_followup.load(), 0);
    EXPECT_EQ(cfg.link_emulation.load(), 1);
    EXPECT_EQ(cfg.debug_flags.load(), 0);
    EXPECT_EQ(history_has("<new@example.com>"), 0);
    // No setting was announced, so no part of any refused request was applied.
    EXPECT_EQ(logged.count("Max "), 0);
    // The largest numbers still pass.
    EXPECT_EQ(ask_reply({"root", "l", "l", "c2147483647 t0"}), "0 OK");
    EXPECT_EQ(cfg.max_connections.load(), 2147483647);
    EXPECT_EQ(cfg.max_threads.load(), 0);
    EXPECT_EQ(ask_reply({"root", "l", "x", "l1"}), "0 OK");   // 1: off
    EXPECT_EQ(cfg.link_emulation.load(), 0);
    cfg.max_connections = 0;
    cfg.link_emulation = 1;
}

// A switch or debug letter takes any one digit as its value: 0 one way,
// every other digit (and none) the other; nothing is refused.
TEST_F(Control, AnyDigitIsTheValueOfASwitchOrDebugLetter)
{
    // setting points at the value the case changes; before is stored in it first, and after is
    // what it must hold once the request is done.
    struct Case {
        const char *param, *value;
        std::atomic<int32_t> *setting;
        int32_t before, after;
    } cases[] = {
        {"x", "Q5", &cfg.auto_queue, 1, 0},
        {"x", "Q0", &cfg.auto_queue, 0, 1},
        {"x", "l9q0", &cfg.link_emulation, 1, 0},
        {"x", "l9q0", &cfg.queue_while_flushed, 0, 1},
        {"d", "c7", &cfg.debug_flags, 0, DEBUG_CMD},
        {"d", "P2c0", &cfg.debug_flags, DEBUG_CMD, DEBUG_PERM},
        {"d", "j0", &cfg.debug_flags, DEBUG_JUNK, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.param) + " " + c.value);
        *c.setting = c.before;
        EXPECT_EQ(ask_reply({"root", "l", c.param, c.value}), "0 OK");
        EXPECT_EQ(c.setting->load(), c.after);
    }
    // Puts back the values the other tests here expect.
    cfg.auto_queue = 1;
    cfg.link_emulation = 1;
    cfg.queue_while_flushed = 1;
    cfg.debug_flags = 0;
}

// --- Modes ----------------------------------------------------------------------

TEST_F(Control, FullCycleThroughEveryMode)
{
    // Flushing keeps the history open for reading but refuses writes.
    EXPECT_EQ(ask_reply({"root", "F", "Expire"}), "0 OK");
    EXPECT_EQ(servermode.load(), MODE_FLUSHED);
    EXPECT_EQ(ask_reply({"root", "s"}), "0 Server flushed, Expire");
    EXPECT_TRUE(history_readable());
    EXPECT_FALSE(history_writable("<two@example.com>"));   // read-only
    EXPECT_EQ(logged.count("Expire, flushing server", LOG_NOTICE), 1);

    EXPECT_EQ(ask_reply({"root", "m", "EXPIRE"}), "0 OK");   // reasons match without case
    EXPECT_EQ(servermode.load(), MODE_PAUSED);
    EXPECT_EQ(ask_reply({"root", "s"}), "0 Server paused, Expire");   // the reason stays
    EXPECT_FALSE(history_readable());                        // closed
    EXPECT_EQ(logged.count("Expire, pausing server", LOG_NOTICE), 1);

    EXPECT_EQ(ask_reply({"root", "r", "expire"}), "0 OK");
    EXPECT_EQ(servermode.load(), MODE_THROTTLED);
    EXPECT_EQ(ask_reply({"root", "s"}), "0 Server throttled, expire");   // the new text
    EXPECT_FALSE(history_readable());
    EXPECT_EQ(logged.count("Server throttled", LOG_NOTICE), 1);

    EXPECT_EQ(ask_reply({"root", "h", "Expire"}), "0 OK");
    EXPECT_EQ(servermode.load(), MODE_RUNNING);
    EXPECT_EQ(ask_reply({"root", "s"}), "0 Server running");
    // Restarting clears the reason.
    EXPECT_FALSE(get_modereason(nullptr));
    EXPECT_TRUE(history_readable());
    EXPECT_TRUE(history_writable("<three@example.com>"));
    EXPECT_EQ(logged.count("Restart from throttled", LOG_DEBUG), 1);
    EXPECT_EQ(logged.count("Server restarted", LOG_NOTICE), 1);
    EXPECT_EQ(server_paused.load(), 0);
}

TEST_F(Control, GoBackFromFlushedAndPaused)
{
    // Each case enters a mode with the reason "why" and leaves it with h and the same reason; the
    // log names the mode that was left.
    struct Case { const char *enter; const char *restart_line; } cases[] = {
        {"F", "Restart from flushed"},
        {"m", "Restart from paused"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.enter);
        ASSERT_EQ(ask_reply({"root", c.enter, "why"}), "0 OK");
        EXPECT_EQ(ask_reply({"root", "h", "why"}), "0 OK");
        EXPECT_EQ(servermode.load(), MODE_RUNNING);
        EXPECT_EQ(logged.count(c.restart_line), 1);
        // A new id each time, so the write check never repeats an entry it added before.
        std::string id = "<again" + std::to_string(n++) + "@example.com>";
        EXPECT_TRUE(history_writable(id.c_str()));
    }
}

TEST_F(Control, MovesThatTheModeRefuses)
{
    // The steps run in order, each starting in the mode the one before left, and mode is the
    // expected mode after the step. Entering the current mode or an earlier one answers "Already"
    // with the current mode. A reason must match the held one apart from case, so "one two" does
    // not match "ONE".
    struct Step { std::vector<std::string> fields; const char *reply; int mode; } steps[] = {
        {{"root", "h", "x"}, "1 Already running", MODE_RUNNING},
        {{"root", "F", "one"}, "0 OK", MODE_FLUSHED},
        {{"root", "F", "one"}, "1 Already flushed", MODE_FLUSHED},
        {{"root", "m", "two"}, "1 Wrong reason", MODE_FLUSHED},
        {{"root", "r", "two"}, "1 Wrong reason", MODE_FLUSHED},
        {{"root", "h", "two"}, "1 Wrong reason", MODE_FLUSHED},
        {{"root", "m", "one"}, "0 OK", MODE_PAUSED},
        {{"root", "F", "one"}, "1 Already paused", MODE_PAUSED},
        {{"root", "m", "one"}, "1 Already paused", MODE_PAUSED},
        {{"root", "r", "nope"}, "1 Wrong reason", MODE_PAUSED},
        {{"root", "r", "ONE"}, "0 OK", MODE_THROTTLED},
        {{"root", "F", "ONE"}, "1 Already throttled", MODE_THROTTLED},
        {{"root", "m", "ONE"}, "1 Already throttled", MODE_THROTTLED},
        {{"root", "r", "ONE"}, "1 Already throttled", MODE_THROTTLED},
        {{"root", "h", "one two"}, "1 Wrong reason", MODE_THROTTLED},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(req(s.fields));
        EXPECT_EQ(ask_reply(s.fields), s.reply);
        EXPECT_EQ(servermode.load(), s.mode);
        EXPECT_EQ(server_paused.load(), 0);   // released on every path
    }
    EXPECT_EQ(ask_reply({"root", "s"}), "0 Server throttled, ONE");
    EXPECT_EQ(logged.count("Bad mutex"), 0);   // a closed history is not closed again
}

TEST_F(Control, RefusalsWithoutAGrabDoNotWaitForClients)
{
    // Counts one client in, as a connection thread inside a command would.
    in_command_up();   // a client inside a command: a grab would wait and log
    EXPECT_EQ(ask_reply({"root", "h", "x"}), "1 Already running");
    servermode = MODE_FLUSHED;
    set_modereason("maint");
    EXPECT_EQ(ask_reply({"root", "r", "other"}), "1 Wrong reason");
    // The count is untouched, because neither refusal made a grab; a grab that gives up resets the
    // count to 0.
    EXPECT_EQ(in_command.load(), 1);
    EXPECT_EQ(logged.count("left in current mode"), 0);
}

TEST_F(Control, ActiveFileSavedAndReloadedAsTheModesSay)
{
    // Entering flushed or paused from running saves a changed table.
    for (const char *letter : {"F", "m"}) {
        SCOPED_TRACE(letter);
        // One group per letter, so each save is seen on its own.
        std::string group = std::string("saved.by.") + (letter[0] == 'F' ? "flush" : "pause");
        add_group(group.c_str());
        EXPECT_FALSE(active_file_has(group));
        ASSERT_EQ(ask_reply({"root", letter, "r"}), "0 OK");
        EXPECT_TRUE(active_file_has(group));
        ASSERT_EQ(ask_reply({"root", "h", "r"}), "0 OK");
    }
    // Throttling does not save; going back loads the file as the
    // administrator left it.
    add_group("unsaved.group");
    ASSERT_EQ(ask_reply({"root", "r", "edit"}), "0 OK");
    EXPECT_FALSE(active_file_has("unsaved.group"));
    // An administrator's edit made while the server is throttled.
    write_file(active, read_file(active) + "edited.while.throttled 0 1 y\n");
    ASSERT_EQ(ask_reply({"root", "h", "edit"}), "0 OK");
    // test_active gives the group's flag once the file has been loaded, and 0 for a group the
    // table lacks.
    EXPECT_EQ(test_active("edited.while.throttled"), 'y');
    EXPECT_EQ(test_active("unsaved.group"), 0);
}

TEST_F(Control, LongestReasonFitsTheStatusReply)
{
    // Exactly CTRL_REASON_MAX bytes; one more is refused, as RequestParsing shows.
    std::string reason((size_t)CTRL_REASON_MAX, 'z');
    ASSERT_EQ(ask_reply({"root", "r", reason}), "0 OK");
    EXPECT_EQ(ask_reply({"root", "s"}), "0 Server throttled, " + reason);
    ASSERT_EQ(ask_reply({"root", "C", reason}), "0 OK");
    EXPECT_EQ(ask_reply({"root", "S"}), "0 " + reason);
}

TEST_F(Control, RefusingAndAllowingConnections)
{
    // Unlike the mode letters, D compares its reason exactly, case included, and S answers with
    // the held text.
    struct Step { std::vector<std::string> fields; const char *reply; } steps[] = {
        {{"root", "S"}, "1 Connections allowed"},
        {{"root", "D", "Maint"}, "1 Already allowed"},
        {{"root", "C", "Maint"}, "0 OK"},
        {{"root", "C", "Other"}, "1 Already rejecting"},
        {{"root", "S"}, "0 Maint"},
        {{"root", "D", "maint"}, "1 Wrong reason"},   // exact, case included
        {{"root", "S"}, "0 Maint"},
        {{"root", "D", "Maint"}, "0 OK"},
        {{"root", "S"}, "1 Connections allowed"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(req(s.fields));
        EXPECT_EQ(ask_reply(s.fields), s.reply);
    }
    EXPECT_EQ(servermode.load(), MODE_RUNNING);
}

// --- Grab handshake ---------------------------------------------------------------

TEST_F(Control, GrabGivesUpOnStuckClients)
{
    // emplace makes the grab and reset releases it.
    std::optional<server_grab> grab;
    struct Case { int stuck; const char *line; } cases[] = {
        {1, "1 client left in current mode"},
        {3, "3 clients left in current mode"},
    };
    for (const Case &c : cases) {
        logged.clear();
        // Counts in c.stuck clients that never leave. The grab waits out its ticks, then resets
        // the count to 0 and logs how many were left.
        for (int i = 0; i < c.stuck; i++)
            in_command_up();
        grab.emplace();
        EXPECT_EQ(server_paused.load(), 1);
        EXPECT_EQ(in_command.load(), 0);
        EXPECT_EQ(logged.count(c.line, LOG_ERR), 1);
        // The stuck thread ends later: the count does not go below 0.
        in_command_down();
        EXPECT_EQ(in_command.load(), 0);
        grab.reset();
    }
    // Stands for a grab that was never released; the next grab takes the server anyway and logs
    // it.
    server_paused = 1;   // a grab that was never released
    grab.emplace();
    EXPECT_EQ(logged.count("Grabbing server by brute force", LOG_ERR), 1);
    grab.reset();
}

// --- Shut-down and abort -------------------------------------------------------------

// Each exit runs in a child that ends without unwinding, so the directories
// its fixture makes go under one that this process removes.
class ControlExit : public Control {
protected:
    // Made when the fixture is constructed, before SetUp points TMPDIR at it.
    std::string children = make_tempdir();
    std::string old_tmpdir;
    bool had_tmpdir = false;

    void SetUp() override
    {
        // In this style the child runs the test program again up to the death test, rather than
        // only forking a process in which other threads may be running.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char *t = getenv("TMPDIR");
        had_tmpdir = t != nullptr;
        old_tmpdir = t ? t : "";
        // Set before the death test, so that the child inherits it and makes its fixture's
        // directories under children.
        setenv("TMPDIR", children.c_str(), 1);
        Control::SetUp();
    }
    void TearDown() override
    {
        Control::TearDown();
        if (had_tmpdir)
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        // Removes whatever the children left behind.
        remove_tree(children);
    }
};

static void show_log_on_stderr()
{
    // The log goes to stderr so that EXPECT_EXIT can match its line.
    log_set_stderr(1);
}

TEST_F(ControlExit, AbortEndsAtOnceWithThree)
{
    // With no hook set, x ends the process with code 3. _exit(0) is reached only if ask returns,
    // which gives a different code.
    EXPECT_EXIT(
        {
            show_log_on_stderr();
            set_control_exit(nullptr);
            ask(req({"root", "x", "disk on fire"}));
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "Aborting server, disk on fire");
}

TEST_F(ControlExit, ShutdownThrottlesThenFallsBackToNinetyNine)
{
    // The watcher ends the child with 5 if, once downshut is on, the mode is not throttled with
    // the given reason. If ask returns and nothing has ended the process, the child exits with 6.
    EXPECT_EXIT(
        {
            show_log_on_stderr();
            set_control_exit(nullptr);
            std::thread watcher([] {
                // The request is answered first; then the mode and the flag move.
                while (!downshut.load())
                    ms_sleep(1);
                if (servermode.load() != MODE_THROTTLED || modereason_text() != "maintenance")
                    _exit(5);
            });
            watcher.detach();
            Answer a = ask(req({"root", "q", "maintenance"}));
            (void)a;
            _exit(6);
        },
        ::testing::ExitedWithCode(99), "Server going down, maintenance");
}

// The fallback has the start-up's unwinding close the stores once, for its
// own ending, saying whether the mode it came from had the history open.
static std::atomic<int> unwound_how{-1}, unwound_open{-1}, unwindings{0};

TEST_F(ControlExit, ShutdownFallbackUnwindsTheStoresOnce)
{
    // history_open is whether the history is open in the mode the case starts from: open in
    // running and flushed, closed in paused and throttled, as FullCycleThroughEveryMode shows.
    struct Case { const char *what; const char *mode_letter; int history_open; } cases[] = {
        {"from running", nullptr, 1},
        {"from flushed", "F", 1},
        {"from paused", "m", 0},
        {"from throttled", "r", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                if (c.mode_letter && ask_reply({"root", c.mode_letter, "why"}) != "0 OK")
                    _exit(20);
                set_store_unwinding([](run_end how, bool open) {
                    // Records how the stores were unwound and whether the history was open, and
                    // counts each unwinding.
                    unwound_how = how;
                    unwound_open = open ? 1 : 0;
                    unwindings++;
                });
                static int want_open;
                want_open = c.history_open;
                set_control_exit([](int code) {
                    // A later ending finds the stores claimed and unwinds nothing.
                    bool again = close_stores(END_ORDERLY) == 0 && unwindings == 1;
                    // Passes only if the code is 99, a second close_stores returns 0 while the
                    // unwinding count stays at 1, the unwinding was END_FALLBACK, and the open
                    // flag matches the starting mode.
                    bool ok = code == 99 && again && unwound_how == END_FALLBACK &&
                              unwound_open == want_open;
                    _exit(ok ? 7 : 8);
                });
                ask(req({"root", "q", "bye"}));
                _exit(9);
            },
            ::testing::ExitedWithCode(7), "");
    }
}

TEST_F(ControlExit, ShutdownLeavesTheStoresToTheMainThreadThatClaimedThem)
{
    EXPECT_EXIT(
        {
            // Should the main thread hang, the process still ends with 99,
            // but the stores it claimed are left to it.
            set_control_exit([](int code) {
                // Since the main thread claimed the shutdown first, the hook expects the mode to
                // read throttled while the history is still readable.
                bool ok = code == 99 && downshut.load() == 1 &&
                          servermode.load() == MODE_THROTTLED && history_readable();
                _exit(ok ? 7 : 8);
            });
            ASSERT_EQ(claim_shutdown(), 1);   // the main thread's orderly shutdown
            ask(req({"root", "q", "bye"}));
            _exit(9);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(ControlExit, ClosedChannelRunsNoHandlerAndWaitsForTheOneThatRuns)
{
    // In the child, in_command is set by hand so the pause's grab waits for a client that never
    // leaves. With 20 ms ticks the grab gives up soon, and the handler answers after the close has
    // begun.
    EXPECT_EXIT(
        {
            // A pause held up by a client inside a command is running when
            // the channel closes: the close waits for it to end.
            in_command = 1;
            set_control_tick_ms(20);
            std::atomic<bool> paused{false};
            std::thread handler([&] { paused = ask_reply({"root", "m", "backup"}) == "0 OK"; });
            while (server_paused.load() == 0)
                ms_sleep(1);
            close_control_channel();
            bool waited = paused.load();
            handler.join();
            // Then nothing more runs: the mode stays as it is.
            bool refused = ask_reply({"root", "h", "backup"}) == "1 Server going down" &&
                           servermode.load() == MODE_PAUSED;
            _exit(waited && refused ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(ControlExit, UnbindablePortEndsWithThree)
{
    // Holds a free UDP port on every address, then names that port as the control port, so
    // receive_cmd cannot bind it.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof sa), 0);
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(s, (sockaddr *)&sa, &len), 0);
    cfg_set_text(cfg.KORVANCONTROLPORT, std::to_string(ntohs(sa.sin_port)).c_str());
    EXPECT_EXIT(
        {
            show_log_on_stderr();
            set_control_exit(nullptr);
            receive_cmd(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(3), "cannot be bound");
    // Held until the death test is over, so the port stays taken for the child.
    close(s);
}

// --- The datagram exchange ---------------------------------------------------------------

TEST_F(Control, RepliesGoToTheSenderOverUdp)
{
    // The system picks a port; control_bound_port reads 0 until receive_cmd has bound one.
    cfg_set_text(cfg.KORVANCONTROLPORT, "0");   // any free port
    start_thread(receive_cmd, nullptr, MIN_THREAD_STACK);
    for (int i = 0; i < 5000 && control_bound_port() == 0; i++)
        ms_sleep(1);
    ASSERT_NE(control_bound_port(), 0);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // A missing reply then turns into "(nothing)" after 10 seconds instead of hanging the test.
    struct timeval tv = {10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)control_bound_port());
    auto send_text = [&](const std::string &text) {
        sendto(s, text.data(), text.size(), 0, (sockaddr *)&to, sizeof to);
    };
    auto receive = [&]() {
        char buf[8192];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        return n < 0 ? std::string("(nothing)") : std::string(buf, (size_t)n);
    };

    send_text(req({"root", "s"}));
    EXPECT_EQ(receive(), "0 Server running");
    send_text("no separator here");   // ignored: the next reply is for the next request
    send_text(req({"root", "S"}));
    EXPECT_EQ(receive(), "1 Connections allowed");
    // The 8192-byte receive buffer holds the whole datagram, so the check sees the full request
    // and answers with an error.
    send_text(req({"root", "C", std::string(8000, 'x')}));   // larger than a request may be
    EXPECT_EQ(receive(), "1 Request too long");
    // The oversized request changed nothing.
    EXPECT_EQ(ask_reply({"root", "S"}), "1 Connections allowed");

    // Shut-down and abort answer before they act: when the process would
    // end, the "0 OK" is on its way to the sender (a reply sent only after
    // this hook could not arrive while the control thread waits in it).
    static int sender;
    static std::atomic<int> exits{0}, answered_first{0};
    sender = s;
    set_control_exit([](int code) {
        // For code 3, the hook polls the test's socket for up to 2 s. Readable means the reply had
        // already arrived before the exit step ran. The hook returns, so the process goes on.
        pollfd p = {sender, POLLIN, 0};
        if (code == 3 && poll(&p, 1, 2000) == 1)
            answered_first++;
        exits++;
    });
    send_text(req({"root", "x", "now"}));
    for (int i = 0; i < 10000 && exits.load() == 0; i++)
        ms_sleep(1);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(answered_first.load(), 1);
    // The reply that the hook saw waiting.
    EXPECT_EQ(receive(), "0 OK");
    send_text(req({"root", "x"}));       // refused: no reason, nothing done
    EXPECT_EQ(receive(), "1 Missing reason");
    EXPECT_EQ(exits.load(), 1);
    // Puts back the exit that ends the process.
    set_control_exit(nullptr);
    close(s);
}
