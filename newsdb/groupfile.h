// Group index file: the ".index" of one group beside its ".overview", one
// entry per article number (present, arrival time, where its overview line
// lies) behind a header with the count, the lowest and the highest article,
// and the protocol by which a change reaches it: the header names the change
// before the entry is written, so that a change a kill cut short is finished
// or undone at the next open. Works on one open descriptor with no table and
// no lock: the group index (groupindex.h) holds the group's lock around each
// call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where the overview line of an article lies in its group's ".overview": the
// line "number TAB overview line" of len bytes (without its line feed) at
// byte off; len 0 when the article has none recorded.
struct group_line {
    int32_t number;
    uint32_t arrival;     // seconds since 1970; 0 unknown
    uint32_t len;
    uint64_t off;
};

// Header (64 bytes, little-endian): magic, version, entry size, count, lowest
// and highest present article, the number and kind of the last change, a
// checksum of the bytes before it. Entry of article n (16 bytes) at
// 64 + (n - 1) * 16, holes for numbers never filed: arrival (4), flags (2),
// length of the overview line (2), its offset in ".overview" (8).
constexpr long GFILE_HEADER_SIZE = 64;
constexpr long GFILE_ENTRY_SIZE = 16;
constexpr uint16_t GFILE_PRESENT = 1;    // the article's file is in place
constexpr uint16_t GFILE_FILETIME = 2;   // arrival taken from the file's time

enum gfile_change : uint32_t { GFILE_NONE = 0, GFILE_FILED = 1, GFILE_REMOVED = 2 };

struct gfile_header {
    int32_t count = 0;
    int32_t low = 0;        // 0 when count is 0
    int32_t high = 0;
    int32_t changed = 0;    // article of the last change, 0 none
    uint32_t kind = GFILE_NONE;
};

struct gfile_entry {
    uint32_t arrival = 0;
    uint16_t flags = 0;
    uint16_t len = 0;
    uint64_t off = 0;
};

// One group's index: its path, and while it has a file, the descriptor and
// the header as the index stands (the file's header may lag behind new
// highest articles, by unsynced of them), and the highest article the file
// has ever had an entry for. A removal clears an entry but never shortens
// the file, so the file's length keeps that article's number across any
// kill: every number given out later lies above it.
struct gfile {
    int fd = -1;
    std::string path;
    gfile_header hdr;
    int unsynced = 0;
    int32_t top = 0;
};

// The header's bytes (GFILE_HEADER_SIZE); decoding gives false for bytes that
// are no header of this layout, or not a consistent one.
void gfile_encode_header(const gfile_header &h, unsigned char *b);
bool gfile_decode_header(const unsigned char *b, gfile_header *h);

// Removes the file of article n, whose removal a kill cut short: true when
// it is gone (or was), false when it is still there.
using gfile_finish = std::function<bool(int32_t n)>;

// Opens the index at f->path: 1 opened (a change cut short finished or
// undone, a removal's through finish, filings above the header's highest
// counted, the header checked against every entry); 0 none to use, the file
// missing or, with *damaged set, failing those checks (not opened: it must
// be made again; f->top still tells the highest entry of a file of this
// layout, for the index made in its place); -1 a failure (logged).
int gfile_open(gfile *f, bool *damaged, const gfile_finish &finish = {});
// Writes a header that lags behind (unsynced) and closes the file.
void gfile_close(gfile *f);

// Reads the entries of articles from to from + n - 1 into e; holes and
// entries past the end of the file read as absent. 0, or -1 after logging.
int gfile_read_entries(const gfile *f, int32_t from, int n, gfile_entry *e);
// The first present article from from up to to (dir 1), or down to to (dir
// -1); 0 when none, -1 on a read failure.
int32_t gfile_find_present(const gfile *f, int32_t from, int32_t to, int dir);
// The present articles, ascending, into *out. 0, or -1 after logging.
int gfile_present(const gfile *f, std::vector<int32_t> *out);
// The present articles from first to last, at most most of them, into *out
// (emptied first), ascending; *next gets the first present article left,
// 0 when none. The number of entries, or -1.
int gfile_lines(const gfile *f, long first, long last, int most, std::vector<group_line> *out,
                int32_t *next);
// The present articles that arrived at or after since, ascending, into *out
// (emptied first), read back from the highest number. Articles whose arrival
// is only known from their file's time are taken when within an hour of
// since. 0, or -1.
int gfile_since(const gfile *f, long since, std::vector<int32_t> *out);

// The article's file is in place (flags 0, or GFILE_FILETIME for an arrival
// taken from its file's time): its entry and the header, the file made when
// the group has none. The count, or -1 (logged).
int gfile_filed(gfile *f, int32_t n, long arrival, uint16_t flags = 0);
// The article goes. When the index holds it, the header names the removal
// first, then drop_file runs (when given: the caller removes the article's
// file; false, the file is still there and the index keeps the article),
// then the entry is cleared; a kill between these steps is finished at the
// next open (gfile_open's finish). drop_file does not run when the index does
// not hold the article. The count, or -1 (logged).
int gfile_removed(gfile *f, int32_t n, const std::function<bool()> &drop_file = {});
// Records where the lines of present articles lie (entries for articles that
// are gone are passed over). 0, or -1 on a failure (logged).
int gfile_set_lines(gfile *f, const group_line *lines, size_t n);

// Makes a new index file at f->path of the articles numbers (ascending, none
// equal) with their entries, long enough to hold an entry for keep_top (the
// highest article of the index it replaces), and leaves it open in *f. 0, or
// -1 after logging (nothing is left at the path).
int gfile_write(gfile *f, const std::vector<int32_t> &numbers,
                const std::vector<gfile_entry> &entries, int32_t keep_top = 0);
