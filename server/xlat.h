// Character translation between the base set of the spool and the reader set:
// two 256-byte tables loaded once at start-up (read_chartrans, from
// validate_cfg) before any connection thread exists, then only read; no lock.
#pragma once

// Loads the translation file: 0 when read to its end, -1 when it cannot be
// read, has no lines, or a line holds only one code. Codes below 64 are refused
// with a warning. The caller sets cfg.chartran_on unless -1.
int read_chartrans(const char *path);

// Translates a NUL-terminated text in place, reader set to base set. The
// caller tests cfg.chartran_on.
void tran2bse(char *text);
// Base set to reader set; the shape of the article sender's line filter.
void tran2rdr(char *text);

// The byte value of one code word: decimal digits, "\" octal, "\x" hex, "\"
// followed by anything else 0, or the first character; modulo 256.
unsigned parse_char_code(const char *word);

// Entry c of each table (tests and diagnostics).
unsigned char chartran_base(unsigned char c);
unsigned char chartran_reader(unsigned char c);
