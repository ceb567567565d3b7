// Overview synchroniser: one background thread that walks every newsgroup and
// builds the overview lines of the newest articles down to the first one that
// already has a line. Started and stopped only by the control channel and the
// main thread; start and stop are serialised by oversync.cpp's own lock.
#pragma once
#include <atomic>

// Run switch: set when the thread is started, cleared to ask it to stop.
extern std::atomic<int> oversync_enabled;
// 1 while a synchroniser exists: set by the starter before the thread is
// created (so a second start never makes a second thread), cleared by the
// thread as its last step.
extern std::atomic<int> oversync_running;
// Priority of the last start as set_priority takes it: 1 fast, 0 normal, -1 slow.
extern std::atomic<int> oversync_priority;
// Trace switch: LOG_DEBUG lines of the walk.
extern std::atomic<int> oversync_verbose;

// Stops a running synchroniser, then starts a new walk from the first group
// at priority. 0 started; -1 when the thread could not be created.
int init_oversync(int priority);
// Clears the run switch and, when a synchroniser exists, waits until its
// thread has ended (joined), so the stores may close afterwards. The thread
// notices the switch between groups, between articles and in its wait for
// the running mode, so the wait lasts at most one store call. Returns 0.
int exit_oversync();
// Sets the trace switch; returns the value given.
int debug_oversync(int on);
