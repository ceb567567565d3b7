// UUCP job writer: turns a site's closed queue file into one UUCP job (execute
// file, data file, then the command file that makes it visible) and numbers
// jobs from the sequence file. Called by the site queues with the site's mutex
// held; the sequence file's read-and-advance is guarded by a lock of its own.
#pragma once
#include <cstddef>
#include <string>

constexpr int JOB_ID_SIZE = 4;       // three base-62 digits and the NUL
constexpr long JOB_ID_MODULUS = 62L * 62 * 62;

// Writes one job for the queue file queue_path (already closed) of the site
// site_name: grade letter grade, command word command (always "rnews"), uupc
// for the short UUPC file names, compress to compress the data with the
// compressor setting. 0 when the whole job was written (the queue file is
// gone: renamed to the data file, or compressed into it and removed); -1
// otherwise, logged, with the queue file kept when its data was not moved.
// Uses the settings KORVANSPOOLDIR, KORVANSEQF, KORVANNODENAME, KORVANHOSTNAME
// and KORVANCOMPRESSCALL.
int make_spool(const char *queue_path, const char *site_name, int uupc,
               const char *command, char grade, int compress);

// Reads the number in the sequence file seqf (a missing or unreadable one
// gives the process id, reported on standard error; a negative one gives 0),
// writes it back plus one when advance is not 0 or the file did not open, and
// writes the number modulo 62*62*62 as three base-62 digits into id. Returns
// id; nullptr only when advance is not 0 and the advanced number could not be
// written (the caller must not use a job name that may come again). The whole
// step holds one lock, so no two callers get the same number.
// The number is kept after the first read or write, so later calls read the
// file no more: nothing but job_id may write it while the process runs.
char *job_id(const char *seqf, int advance, char id[JOB_ID_SIZE]);
// Makes a missing sequence file (the start-up does), holding the process id
// as job_id would take it: 0 when it is there (or none is set), -1 after
// logging why it could not be written.
int make_seqf(const char *seqf);


// Three base-62 digits of n modulo 62*62*62 into id; returns id.
char *job_id_digits(long n, char id[JOB_ID_SIZE]);

// Appends to dir (a text of size bytes): "/", the host's domain (after its
// first ".") and "/" when host holds a ".", then the host part (before the
// first "."), then file when not nullptr. Returns dir, or nullptr (dir
// unchanged) when the result does not fit.
char *domain_path(char *dir, size_t size, const char *host, const char *file);

// Short relative path of the UUCP file name file for the remote site in the
// UUPC spool layout: remote (first 8), "/", the name's letter and "/" when
// it begins with a letter A-Z and ".", then the rest folded into base 52. node is the
// local node name. Writes into buf (size bytes) and returns it, or nullptr
// when it does not fit.
char *uupc_path(const char *node, char *buf, size_t size, const char *file, const char *remote);

// Quotes text for the command processor: in single quotes, each embedded
// single quote written as '\''.
std::string shell_quote(const char *text);
