// Helpers of the server tests: the stores that the filing, control and
// overview tests start together over directories of their own (the directory
// cache and the active table over the news directory, the groups of an active
// file, a read-write history), the site's names, and article lines from text.
#pragma once
#include <string>

struct linbuf;

struct store_paths {
    std::string news;      // news directory: set_newsdir, KORVANNEWSDIR and the group index
    std::string active;    // the active file loaded
    std::string groups;    // its lines, written first; "" loads the file as it stands
    std::string history;   // history base; "" opens none
};

// Starts the stores (the spool directory, KORVANSPOOLDIR, beside the news
// directory); a fatal test failure when one does not start or the
// active file does not give every line of groups. Call it through
// ASSERT_NO_FATAL_FAILURE.
void start_stores(const store_paths &paths);
// Stops what start_stores started, the history first.
void stop_stores();

// The names that intake and filing use: path host "korvan.test", node
// "korvnode", junk group "junk", and the sequence file seqf.
void set_site_names(const std::string &seqf);

// Empties buf and adds text's lines, one per "\n" (the last may lack it).
void set_lines(linbuf *buf, const std::string &text);
// The same for header lines as reception stores them: a line that begins
// with a blank or a tab joins the one before it after a "\n" (a fold).
void set_header(linbuf *buf, const std::string &text);
