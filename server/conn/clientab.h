// Client table: one client_entry per admitted connection, the host table with
// per-host accounting and the user table of logins, all behind client_mutex.
// Admission (create_client) applies the load limits, the host access check and
// the limit of one host's connections, and sends the welcome line; the load
// meter and free-space probes serve it.
// Called by the connection threads, AUTHINFO, the control channel and start-up.
#pragma once
#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include "server/article.h"
#include "server/conn/access.h"

struct SoBuf;

constexpr int CLIENT_USER_SIZE = 9;      // AUTHINFO user name: 8 characters and NUL

// One admitted connection, value-initialised (new client_entry{}). Its own
// connection thread reads and changes the reader state, counters and
// permissions without a lock; the user name is written with set_client_user
// and read with get_client_user (a kick reads it from the control thread);
// kicked is set by kick_entries.
struct client_entry {
    unsigned thread_id;            // number of the serving connection thread (find_client key)
    uint32_t addr;                 // peer IPv4 address, network order
    int sock;                      // the connection's stream socket
    SoBuf *buf;                    // its line buffer
    const char *host;              // host name, held by the connection's host entry
    char user[CLIENT_USER_SIZE];   // AUTHINFO user; "" until AUTHINFO USER
    int logged_in;                 // 1 once the login is counted in the user table
    access_perms perms;            // from host_access; AUTHINFO PASS may change it
    std::atomic<int> kicked;       // 1: the command loop ends the connection

    // Reader state.
    int in_group;                  // a group is selected
    char group[256];               // name of the selected group
    int32_t curart;                // current article number, 0 for none
    int list_size;                 // numbers found at the last listing; -1 after GROUP
    word_list newnews_words;       // group patterns of the last NEWNEWS that named some

    article_record article;        // the article being received

    // Per-connection counters, summed into the host entry at the end.
    int articles_sent;
    int groups_selected;
    int posts_accepted;
    int posts_rejected;
    int busy_ms;                   // milliseconds spent executing commands
    int xfer_accepted;
    int xfer_refused;
    int xfer_rejected;
};

// --- Table operations (each requests client_mutex with its own time-out) ---
int init_clientab();                                   // 0, -1 when the mutex cannot be created
int exit_clientab();                                   // retires the mutex: later requests fail
// Admission: the limits, the host access check, the entries and the welcome
// line. nullptr when refused (the refusal is sent and logged; the caller closes).
client_entry *create_client(int sock, const char *host, uint32_t addr);
int destroy_client(client_entry *c);                   // 0, -1 (entry then stays)
client_entry *find_client(unsigned thread_id);         // nullptr: none or no lock
// The host name of host entry index, or "user@host" of user entry index, in
// *out: 0, or -1 (*out unchanged) when the index is outside the table or the
// mutex cannot be had.
int get_hostentry(int index, std::string *out);
int get_userentry(int index, std::string *out);
// Counts a login of user from addr: 0, or -1 when the mutex cannot be had.
int add_userentry(uint32_t addr, const char *host, const char *user);
// "host" or "user@host" (text is changed): sets the kicked flag of every
// matching entry; 0 when at least one was kicked, else -1.
int kick_entries(char *text);
int debug_clientab(int on);
int client_count();                                    // entries now in the table; -1 no lock
// The orderly end: every client's connection stops reading (shutdown of its
// read side), so that a thread waiting for its client's next command wakes
// and leaves; what the client sends is read no more.
void shut_client_reads();

// The user name of a connection, guarded against a concurrent kick.
void set_client_user(client_entry *c, const char *user);  // stores at most 8 characters
void get_client_user(const client_entry *c, char out[CLIENT_USER_SIZE]);

// --- Connection thread numbers: small numbers from 1, reused after the
// thread ends; the thread limit bounds them. ---
unsigned acquire_thread_number();      // for the calling thread; remembered thread-locally
void release_thread_number();          // the calling thread's number
unsigned current_thread_number();      // 0 when the thread has none

// --- Measuring ---
int system_load();                     // load figure, -1 when it cannot be read
// One second of the load meter: the average after a wake elapsed_ms after the
// last, its lateness added by a 32nd (an early wake counts as on time).
// system_load is the average less 31, where it stays while nothing is late.
uint32_t load_step(uint32_t avg, unsigned long elapsed_ms);
long mbytes_avail(const char *path);   // free MB of path's file system, of memory for nullptr; -1 error

