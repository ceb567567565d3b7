// History record file: base + ".pag", one text line per message-id in arrival
// order, appended at its end and changed only in place (a cancel or a
// replacement blanks a line over its length). Its state (the stream, the
// position of the end, the one line read last) is this module's own: the
// history database (histdb.cpp) calls it with history_mutex held, the index
// (histindex.h) reads keys' text through it, and the reads marked "beside the
// holder" may run on other threads while the store holds the file.
#pragma once
#include <stddef.h>

#include <functional>
#include <string>

struct hrec_file;

// Opens the record file at path: read-only ("rb"), or for writing ("r+b",
// created with "w+b" when missing), in which case a torn last line that a
// kill left is cut off first. NULL after logging.
hrec_file *hrec_open(const char *path, int read_only);
// Closes the file (its stream's buffer written out) and frees r: 0, or -1
// after logging ("ndbm close"). hrec_discard does the same without a word
// (an open that failed later on).
int hrec_close(hrec_file *r);
void hrec_discard(hrec_file *r);
bool hrec_read_only(const hrec_file *r);
// The file's size, or -1 after logging.
long hrec_size(const hrec_file *r);

// --- Appending ------------------------------------------------------------------
// The position at which the next line will be appended: no seek and no size
// query between appends. -1 with errno set and the step that failed in *step.
long hrec_end(hrec_file *r, const char **step);
// Writes line (len characters) and its line feed at hrec_end's position in
// one positioned write (the stream never buffers an append): 0, or -1 with
// errno set and *step. The line must fit a read of HISTLINE_READ bytes with
// its line feed.
int hrec_append(hrec_file *r, const char *line, size_t len, const char **step);
// Cuts the file back to pos, removing what was appended there.
void hrec_cut(hrec_file *r, long pos);

// --- Lines by position ----------------------------------------------------------
// The line at pos (cut at its line feed; at most HISTLINE_READ bytes with its
// line feed and NUL), from the buffer when it holds that line, else read: the
// one line kept until the next read. NULL after logging (seek_what names a
// bad position; "Read ndbm" a failed or empty read).
const char *hrec_line(hrec_file *r, long pos, const char *seek_what);
// Whether the buffer holds the line at pos.
bool hrec_holds(const hrec_file *r, long pos);
// Whether the last read found the end of the file (nothing at its position).
bool hrec_at_eof(const hrec_file *r);
// Forgets the buffered line (another process may have changed it).
void hrec_forget(hrec_file *r);

// Beside the holder: up to len bytes at pos into buf (positioned reads, the
// stream left alone): the bytes read, -1 on a failure.
long hrec_read_at(const hrec_file *r, long pos, char *buf, size_t len);
// Beside the holder: whether the line at pos begins with key (len
// characters) and a blank or tab.
bool hrec_key_at(const hrec_file *r, long pos, const char *key, size_t len);
// Whether off is 0 or the byte before it a line feed: a line ends there.
bool hrec_line_ends_at(const hrec_file *r, long off);

// Calls fn(key, key length, position, end) for every line between from and
// upto, in order: the key is the text up to the first blank or tab before
// the line feed (length 0: the line has none), end the offset after the line
// feed (-1 for the first piece of a line longer than 1 MiB, whose rest comes
// as a line without key). A last line without line feed is left out. fn
// returns false to stop. Beside the holder. The lines read, or -1 after
// logging a failed read.
using hrec_line_fn = std::function<bool(const char *key, size_t keylen, long pos, long end)>;
long hrec_scan_lines(const hrec_file *r, long from, long upto, const hrec_line_fn &fn);

// --- Changes in place -----------------------------------------------------------
// Cancels the line at pos, whose key is key: the times after the arrival,
// the size and the path list become blanks, the line keeping its length and
// its line feed, written out of the stream at once. 0 with the path list as it stood in list (cap bytes; list
// may be NULL), -1 when it is cancelled already or on a failure (logged).
// The buffer then holds the cancelled line, as the file does.
int hrec_cancel(hrec_file *r, long pos, const char *key, char *list, size_t cap);
// Writes len blanks over the line at pos (a replaced line): 0, or -1 after logging.
int hrec_blank(hrec_file *r, long pos, size_t len);

// --- Reads in arrival order -------------------------------------------------------
// Binary search by arrival time: the position just after the first line
// whose arrival is not before t, with that line (trailing blanks removed) in
// buf; -1 when none or on failure.
long hrec_first(hrec_file *r, long t, char *buf, size_t cap);
// The lines at or after pos that have an arrival time (at most most of
// them), stripped, each appended to *out with a line feed: the position
// after the last one, -1 when none was read.
long hrec_next_lines(hrec_file *r, long pos, std::string *out, int most);

// Writes the stream's buffer out (cancels and blanks wait in it): 0, or -1
// after logging ("ndbm flush").
int hrec_flush(hrec_file *r);

// Record-file trace switch (LOG_DEBUG traces).
void hrec_debug(int on);

// --- Line routines ----------------------------------------------------------------
long history_line_time(const char *line);   // arrival time, 0 when none
void strip_trailing_blanks(char *line);     // removes trailing blanks, tabs, CR and LF
