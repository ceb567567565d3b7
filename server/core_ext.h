// Start-up and shutdown steps that main uses from other server components.
// Each component's own header declares the same calls once it exists;
// server/weak_core.cpp holds weak placeholders until the real ones are linked.
#pragma once

int init_artque(const char *spooldir, const char *rnewscall);   // incoming queue and its thread
void exit_artque();
int read_mailpaths(const char *path);                           // moderators' mail paths
int read_groupdistrib(const char *path);                        // group distribution table
int read_newsfeeds(const char *path);                           // feed site table
int exit_oversync();                                            // stops the overview synchroniser
int debug_oversync(int on);
