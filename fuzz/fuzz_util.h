// Shared pieces of the fuzz harnesses: a private work directory per process,
// writing an input to a file there, and silencing the log. Harnesses include
// it once; everything here is inline so each harness stays one source file.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "support/platform.h"
#include "support/test_hooks.h"

static void fuzz_no_log(int, const char *) {}

// Creates (once) a fresh directory under TMPDIR for this process, removed at exit.
inline const std::string &fuzz_workdir()
{
    static std::string dir;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvan-fuzz-XXXXXX";
        char *made = mkdtemp(templ.data());
        if (!made)
            abort();
        dir = made;
        atexit([] {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) {
            }
        });
    }
    return dir;
}

// Writes data to name in the work directory and returns its path.
inline std::string fuzz_write(const char *name, const uint8_t *data, size_t size)
{
    std::string path = fuzz_workdir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    return path;
}

// The log goes to a no-op capture: neither syslog nor standard error.
inline void fuzz_quiet()
{
    log_set_stderr(0);
    log_set_capture(fuzz_no_log);
}

// The input as a NUL-terminated string (embedded NULs end it early).
inline std::string fuzz_text(const uint8_t *data, size_t size)
{
    return std::string((const char *)data, size);
}
