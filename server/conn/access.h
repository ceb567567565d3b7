// Access files: the host access file (admission), the user access file
// (AUTHINFO logins) and the control access file (control channel letters).
// Each table is parsed whole into an immutable snapshot that is swapped in
// under access.cpp's own lock, so a reload never frees rows a lookup reads.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

struct sockaddr_in;

// Permissions of one connection. The two pattern texts are malloc'd private
// copies owned by the record holding them (nullptr: none).
struct access_perms {
    int can_post;
    int can_read;
    int can_xfer;
    int read_needs_auth;
    int post_needs_auth;
    char *read_groups;     // comma-separated ngmatch patterns that may be read; nullptr: all
    char *nopost_groups;   // comma-separated patterns that may not be posted to; nullptr: none
};
void free_perms(access_perms *perms);  // frees the two pattern texts and zeroes the record

constexpr int CTRL_LETTERS_SIZE = 128;   // allowed control letters with their NUL

// The letters of the control commands, which a control access rule may
// name; the control channel sets them before it serves (unset: not checked).
void set_ctrl_command_letters(const char *letters);

// Admission: zeroes perms, then 0 admitted (perms filled with private copies of
// the rule's patterns) or -1 refused. host is the acceptor's (forward-confirmed)
// name or dotted address; addr the peer's IPv4 address in network order.
// Without the file (empty path or none on disk) only a local peer (127.0.0.0/8)
// is admitted, with every right.
int host_access(const char *path, const char *host, uint32_t addr, access_perms *perms);

// AUTHINFO: 0 accepted (authentication demands cleared; the rule's patterns, if
// any, replace the connection's), -1 refused with perms unchanged. The password
// field is compared exactly ("*" admits any; "$id$salt$hash" is checked with
// crypt). No password ever reaches the log.
int user_access(const char *path, const char *user, const char *password, access_perms *perms);

// Control channel: 0 with the allowed letters ("*" for all) in letters (a
// buffer of CTRL_LETTERS_SIZE), -1 refused. The sender's address is taken
// from the datagram peer, and its name, looked up within NAME_LOOKUP_MS, only
// where the file's rules need it; local_port and local_addr (network order,
// INADDR_ANY when bound to every address) are the control socket's.
// ctrl_perms_host does the same for a known
// sender (name already confirmed or dotted, address in network order,
// sender_uid the owner of its socket or -1 when unknown). With the file, its
// rules decide by host and by the request's user field, which the sender
// writes as it likes. Without it, only a local sender whose socket belongs to
// root or to the server's own user is let in, with every letter.
int ctrl_perms(const char *path, const struct sockaddr_in *peer, int local_port,
               uint32_t local_addr, const char *user, char *letters);
int ctrl_perms_host(const char *path, const char *host, uint32_t addr, long sender_uid,
                    const char *user, char *letters);

// The host patterns of the control access file's rules, in file order (none
// without the file).
std::vector<std::string> ctrl_rule_hosts(const char *path);

// The owner of the UDP socket of this host that a datagram from peer came
// from: the socket the kernel would hand a reply to (a reply from local_addr,
// or where that is INADDR_ANY from the loopback address or the peer's own),
// else, only where the kernel cannot be asked, the sockets that /proc/net/udp
// and /proc/net/udp6 list bound to that address (or the wildcard) and port.
// 0 with its user id; -1 when there is none or sockets of different users
// share the port.
// local_port (host order) and local_addr (network order) are the control socket's.
int udp_peer_owner(const struct sockaddr_in *peer, int local_port, uint32_t local_addr,
                   long *uid);

// Bring one table up to date with its file: re-read when the path, the
// modification time, the size or the inode changed. The start-up calls them
// (each check brings its table up to date the same way).
// Each bad line is logged with its place, "Bad line in FILE:LINE: 'TEXT':
// WHY" (a user file line without its text): too few fields skip the line; an
// access letter outside b, B, r, R, x, X keeps the rule as one that denies;
// control letters no command has are passed over. While a table holds rules
// read from a file, a new version of that file with a bad line is not taken:
// the rules in force stay, and it is told once, until the file changes again.
void load_host_access(const char *path);
void load_user_access(const char *path);
void load_ctrl_access(const char *path);

// Log lines of refused control requests (unknown letters, senders without
// the right): at most CTRL_REFUSAL_LOG_BURST in each minute, so that a flood
// of datagrams cannot fill the log; the number left out is logged when the
// next minute's first refusal comes.
constexpr int CTRL_REFUSAL_LOG_BURST = 10;
void ctrl_refusal_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
