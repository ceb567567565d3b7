// Fixture helpers for the unit tests: temporary directories, whole files and
// the log capture (its records under capture_lock).
#include "tests/testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "support/platform.h"
#include "support/test_hooks.h"

namespace fs = std::filesystem;

// An empty TMPDIR counts as unset; mkdtemp replaces the X's inside tmpl's own buffer and creates
// the directory with mode 0700.
std::string make_tempdir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvan-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    // The error_code form of remove_all never throws, which matters because TempDir's destructor
    // calls this, and a throw there would terminate.
    fs::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &text)
{
    fs::path p(path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    // Binary mode and trunc write every byte as given, including CR and NUL, and replace any
    // earlier contents of the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << text;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

FILE *stream_of(const std::string &text)
{
    // The nameless file is deleted when the caller closes it; the rewind below makes reading start
    // at the first byte.
    FILE *f = tmpfile();
    if (!f)
        throw std::runtime_error("tmpfile failed");
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// --- Log capture --------------------------------------------------------------

static std::mutex capture_lock;
// capture_record may append from any logging thread while the LogCapture readers copy, so every
// access to the vector holds capture_lock.
static std::vector<log_record> captured;

// This is the hook passed to log_set_capture; it stores each level and text in arrival order.
static void capture_record(int level, const char *text)
{
    std::lock_guard<std::mutex> g(capture_lock);
    captured.emplace_back(level, text);
}

LogCapture::LogCapture()
{
    // Clearing before the hook is installed drops what an earlier capture left, since the
    // destructor below keeps the records.
    clear();
    log_set_capture(capture_record);
}

LogCapture::~LogCapture()
{
    log_set_capture(nullptr);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(capture_lock);
    captured.clear();
}

std::vector<log_record> LogCapture::records() const
{
    std::lock_guard<std::mutex> g(capture_lock);
    // A copy is returned under the lock, so callers can scan it while other threads keep logging.
    return captured;
}

std::vector<std::string> LogCapture::texts() const
{
    std::vector<std::string> out;
    for (auto &r : records())
        out.push_back(r.second);
    return out;
}

int LogCapture::count(const std::string &part, int level) const
{
    int n = 0;
    for (auto &r : records())
        n += r.second.find(part) != std::string::npos && (level < 0 || r.first == level);
    return n;
}

bool LogCapture::has(const std::string &text, int level) const
{
    for (auto &r : records())
        if (r.second == text && (level < 0 || r.first == level))
            return true;
    return false;
}

bool LogCapture::has_prefix(const std::string &prefix) const
{
    for (auto &r : records())
        if (r.second.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

std::string LogCapture::errors() const
{
    std::string out;
    for (auto &r : records())
        if (r.first <= LOG_ERR)
            out += (out.empty() ? "" : "|") + r.second;
    return out;
}
