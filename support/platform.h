// Platform layer: the log call, timed mutexes that survive an owner that died,
// child programs over pipes, threads, priorities and the millisecond clock.
// The mutex handle table is guarded by its own lock; everything here may be
// called from any thread.
#pragma once
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <syslog.h>

// --- Logging ---------------------------------------------------------------
// One record per call, at the given syslog level, under the identity and
// facility set by log_open. Also written to standard error when log_open's
// options held LOG_PERROR or log_set_stderr(1) was called, as one line
// "korvan[pid]: <level> text". While a capture hook is set (log_set_capture in
// support/test_hooks.h), records go to it instead of the system log.
void ksyslog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kvsyslog(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void log_open(const char *ident, int options, int facility);  // LOG_PERROR in options: also standard error
void log_set_stderr(int on);
// While on, records at LOG_ERR and above also go to standard error when the
// others do not: a start-up that fails says why where it was started.
void log_set_stderr_errors(int on);

// Out of memory, in every layer: a failed allocation is an error like any
// other, logged at LOG_ERR where it is found ("Out of memory ...") and
// answered with the function's failure value. A pointer from malloc, strdup or
// new (std::nothrow) is tested; a standard container's std::bad_alloc is
// caught where the function has a failure value to give. Code without one (an
// article's lines, a container deep in a command) lets std::bad_alloc rise to
// the connection thread, which drops that client. Memory that only speeds
// work up (a stream buffer) may be done without, and a fixed work buffer of
// one call lives on the stack.

// Last words for a handler of a fatal signal, which may run while any lock is
// held (the logging function's among them): set_last_words formats text as a
// record at level beforehand (log_open formats it again for its identity and
// facility); write_last_words then writes with write(2) alone "\n<text>\n" on
// standard error, the record there too when records go to standard error, and
// the record to the system log's socket when there is one. It takes no lock
// and allocates nothing (async-signal-safe).
void set_last_words(int level, const char *text);
void write_last_words();

// --- Mutexes ---------------------------------------------------------------
typedef int mutex_handle;            // -1: creation failed
mutex_handle create_mutex();
void destroy_mutex(mutex_handle h);
// 0 owned, -1 not; 0 ms tries once, silently; a negative time-out waits without
// limit. Nested requests by the owner succeed (release as often). After an
// owner that died, *h is replaced by a new mutex, which the caller then owns.
int request_mutex(mutex_handle *h, long timeout_ms);
void release_mutex(mutex_handle h);

struct mutex_lock {                  // scoped request; the caller logs its own failure line
    mutex_lock(mutex_handle *h, long timeout_ms);
    ~mutex_lock();                   // releases if held
    bool ok() const;
    void release();
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;
private:
    mutex_handle acquired;           // the handle requested (a replacement after a dead owner)
    bool held;
};

// --- Child processes -------------------------------------------------------
// Mode "r"/"rb": read the child's standard output; "w"/"wb": write its input.
FILE *kpopen(const char *cmdline, const char *mode);   // through the command processor with -c
FILE *kpopen_argv(const char *const argv[], const char *mode); // no shell: argv[0] looked up in PATH
int kpclose(FILE *stream);           // child's status: exit code * 256 (any other failure nonzero)
int kpipe(int ends[2]);              // ends[0] read, ends[1] write, close-on-exec
int ksystem(const char *cmdline);    // run through the command processor and wait: exit code, -1 failure
// The command processor: KORVANCOMSPEC, else COMSPEC, else "/bin/sh".
const char *command_processor();

// --- Threads and time ------------------------------------------------------
constexpr size_t MIN_THREAD_STACK = 256 * 1024;
int start_thread(void (*fn)(void *), void *arg, size_t stack_bytes, pthread_t *tid = nullptr);
                                     // stack at least 256 KiB; detached unless tid is given (then joinable)
                                     // 0 started, -1 not (logged)
// The same for a detached thread, without a log line: 0, or the error code
// (EAGAIN when the system or a limit gives no more threads).
int try_start_thread(void (*fn)(void *), void *arg, size_t stack_bytes);

// What this process may still start and open, counted when asked: tasks
// (threads and child processes) within its user's RLIMIT_NPROC, where that
// binds it, and within the pids.max of its cgroup and the cgroup's parents;
// descriptors within RLIMIT_NOFILE. -1 where nothing bounds it.
struct process_room {
    long tasks;
    long files;
};
process_room get_process_room();
void set_priority(int level);        // -1 idle, 1 foreground server, else regular
// Keeps the calling thread, and the programs it starts from then on (they
// inherit it), on one processor: the nth from the last of those it may run
// on, counting round. Nothing changes where it may run on one only.
void keep_on_one_cpu(int nth_from_last);
void ms_sleep(long ms);
unsigned long ms_count();            // milliseconds, monotonic

// Makes the process ignore SIGPIPE (a write to a closed socket or pipe then
// fails with EPIPE). SoInitialize calls it; calling it again is harmless.
void ignore_sigpipe();
