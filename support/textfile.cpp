// Text files and settings: whole-file loading under a shared lock, the line
// rules of configuration files and the active file (cleaned in place in one
// pass, cut into lines in a second), and the key table applied to cfg.
// No shared state besides the test hook; read_conf runs before other threads.
#include "support/textfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"

static long load_retry_pause_ms = 1000;
static constexpr int LOAD_ATTEMPTS = 10;

void set_load_retry_pause(long ms)
{
    load_retry_pause_ms = ms;
}

// Opens for reading and takes a shared lock, so that no writer (who locks
// exclusively) changes the file while it is read. A held lock is waited for.
static int open_for_load(const char *path)
{
    for (int attempt = 1;; attempt++) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            return fd;
        }
        int err = errno;
        close(fd);
        errno = err;
        if (err != EWOULDBLOCK || attempt == LOAD_ATTEMPTS)
            return -1;
        ms_sleep(load_retry_pause_ms);
    }
}

// Reads the file at path whole, under the shared lock, into the room that
// room(size) gives for size + 2 bytes (nullptr: no memory): the bytes as
// stored, then "\n" and NUL. 0, or -1 after the line that says why.
template <typename Room> static int read_whole(const char *path, Room room)
{
    int fd = open_for_load(path);
    if (fd < 0) {
        ksyslog(LOG_ERR, "Error %u opening %s", (unsigned)errno, path);
        return -1;
    }
    int result = -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ksyslog(LOG_ERR, "Error %u querying file info of %s", (unsigned)errno, path);
    } else {
        size_t size = (size_t)st.st_size;
        char *text = room(size);
        size_t got = 0;
        int err = ENOMEM;
        while (text && got < size) {
            ssize_t n = read(fd, text + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                err = n < 0 ? errno : EIO;  // shorter than its size: not whole
                break;
            }
            got += (size_t)n;
        }
        if (!text || got < size) {
            ksyslog(LOG_ERR, "Error %u reading %lu bytes from %s", (unsigned)err,
                    (unsigned long)size, path);
        } else {
            text[size] = '\n';
            text[size + 1] = '\0';
            result = 0;
        }
    }
    close(fd);
    return result;
}

char *load_file(const char *path)
{
    char *text = nullptr;
    if (read_whole(path, [&text](size_t size) { return text = (char *)malloc(size + 2); }) == 0)
        return text;
    free(text);
    return nullptr;
}

int load_file(const char *path, std::string *text)
{
    return read_whole(path, [text](size_t size) -> char * {
        try {
            text->resize(size + 1);   // the string's own NUL follows the "\n"
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        return text->data();
    });
}

// Cleans the text in place by the line rules and returns the number of lines;
// each finished line is followed by one "\n" in the output. where (when
// given) gets the number of the file line on which each line begins.
// The characters that no rule of the line loader looks at.
static constexpr struct plain_table {
    bool is[256];
    constexpr plain_table() : is()
    {
        for (int c = 0; c < 256; c++)
            is[c] = c != '\r' && c != '\\' && c != '\n' && c != '\x1a' && c != '\0' &&
                    c != '\t' && c != ' ';
    }
    bool operator[](unsigned char c) const { return is[c]; }
} plain_char;

static int clean_lines(char *text, std::vector<int> *where)
{
    const char *in = text;
    char *out = text;
    char *line = out;        // where the current line's output begins
    int count = 0;
    int file_line = 1;       // the file line that in is on
    int began = 1;           // the file line of the current line's first character
    bool at_start = true;    // at the start of a line: "#" and blanks tested
    bool after_cr = false;   // the byte after a CR is not tested for a join

    for (;;) {
        char c = *in;
        if (at_start) {
            at_start = false;
            if (c == '#') {
                while (*in && *in != '\n')
                    in++;
                continue;   // the line feed or end reached ends the line
            }
            while (*in == ' ' || *in == '\t')
                in++;
            continue;
        }
        if (c == '\r') {
            in++;
            after_cr = true;
            continue;
        }
        if (c == '\\' && !after_cr) {
            const char *p = in + 1;
            if (*p == '\r' && p[1] == '\n')
                p++;
            if (*p == '\n') {
                // Join: drop the backslash, the line end and the next line's
                // leading blanks; the byte reached is mid-line text.
                in = p + 1;
                file_line++;
                while (*in == ' ' || *in == '\t')
                    in++;
                continue;
            }
        }
        after_cr = false;
        if (c == '\n' || c == '\x1a' || c == '\0') {
            if (out > line) {
                if (out[-1] == ' ')
                    out--;
                *out++ = '\n';
                line = out;
                count++;
                if (where)
                    where->push_back(began);
            }
            if (c == '\0')
                break;
            if (c == '\n')
                file_line++;
            in++;
            at_start = true;
            continue;
        }
        in++;
        if (c == '\t' || c == ' ') {
            if (out > line && out[-1] != ' ')
                *out++ = ' ';
        } else {
            if (out == line)
                began = file_line;
            *out++ = c;
            // The plain characters that follow are copied as they stand
            // (passed over while nothing before them was dropped).
            if (out == in) {
                size_t run = 0;
                while (plain_char[(unsigned char)in[run]])
                    run++;
                in += run;
                out += run;
            } else {
                while (plain_char[(unsigned char)*in])
                    *out++ = *in++;
            }
        }
    }
    return count;
}

int load_textfile(const char *path, string_list *list, std::vector<int> *where)
{
    if (where)
        where->clear();
    char *text = load_file(path);
    if (!text)
        return -1;
    int count = clean_lines(text, where);
    if (count == 0) {
        free(text);
        return 0;
    }
    char **lines = (char **)malloc(((size_t)count + 1) * sizeof(char *));
    if (!lines) {
        ksyslog(LOG_ERR, "Error %u reading lines of %s", (unsigned)ENOMEM, path);
        free(text);
        return -1;
    }
    char *p = text;
    for (int i = 0; i < count; i++) {
        lines[i] = p;
        p = strchr(p, '\n');
        *p++ = '\0';
    }
    lines[count] = nullptr;
    *list = lines;
    return count;
}

void free_textfile(string_list list)
{
    if (!list)
        return;
    free(list[0]);
    free(list);
}

// Stores value in the row's field, or refuses it (field emptied, logged) when
// it does not fit: a cut path could name another file.
static bool store_field(const config_entry *row, const std::string &value)
{
    if (row->size == 0)
        return false;
    if (value.size() >= row->size) {
        ksyslog(LOG_ERR, "Setting %s refused: %lu bytes, the field holds at most %lu",
                row->var, (unsigned long)value.size(), (unsigned long)row->size - 1);
        row->dest[0] = '\0';
        return false;
    }
    memcpy(row->dest, value.c_str(), value.size() + 1);
    return true;
}

// A file name under the work directory, with one "/" at the join.
static std::string under_workdir(const char *workdir, const char *name)
{
    std::string path = workdir;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + name;
}

static void set_workdir(const config_entry *row)
{
    const char *value = getenv(row->var);
    if (value && store_field(row, value))
        return;
    if (row->size == 0)
        return;
    char cwd[PATH_SIZE];
    size_t width = row->size < sizeof cwd ? row->size : sizeof cwd;
    if (!getcwd(cwd, width))
        strcpy(cwd, ".");
    store_field(row, cwd);
}

void read_conf(config_entry *table)
{
    if (!table || !table[0].dest)
        return;
    set_workdir(&table[0]);
    const char *workdir = table[0].dest;
    for (const config_entry *row = table + 1; row->dest; row++) {
        const char *value = getenv(row->var);
        if (value) {
            if (strcmp(value, "NONE") == 0) {
                if (row->size)
                    row->dest[0] = '\0';
            } else {
                store_field(row, value);
            }
            continue;
        }
        const char *deflt = row->deflt ? row->deflt : "";
        switch (row->kind) {
        case CONF_WORKFILE:
            store_field(row, under_workdir(workdir, deflt));
            break;
        case CONF_WORKFILE_IF: {
            std::string path = under_workdir(workdir, deflt);
            struct stat st;
            if (stat(path.c_str(), &st) == 0)
                store_field(row, path);
            else if (row->size)
                row->dest[0] = '\0';
            break;
        }
        case CONF_TEXT:
            store_field(row, deflt);
            break;
        case CONF_ENVVAR: {
            const char *named = getenv(deflt);
            if (named)
                store_field(row, named);
            break;
        }
        default:
            break;
        }
    }
}
