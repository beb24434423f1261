// Daemon start: detaches the server from the terminal and the process group
// it was started from.
//
// Threads: call it before any thread exists (it forks, and only the calling
// thread survives a fork).
#ifndef QVAE_SERVER_DAEMONIZER_H_
#define QVAE_SERVER_DAEMONIZER_H_

#include <sys/types.h>

// Forks twice with a new session in between, so the server is the
// grandchild of the started process, leads no session and can never regain
// a controlling terminal.  Returns only in the process that goes on as the
// server; every other process ends inside with status 0 (the started one at
// once, also when the first fork fails, which leaves no server).
//
// In the daemon the working directory becomes `dir` (a failure, an empty
// text or nullptr leaves the inherited one) and the file-creation mask
// becomes `mask` (the server passes 043).  The standard streams are kept.
//
// When setsid fails, "daemonizer(): <error text>" goes to standard error and
// the call returns in the first child, without the second fork, the change
// of directory or the mask.  A failed fork is reported the same way before
// its process ends.
void daemonizer(const char* dir, mode_t mask) noexcept;

// daemonizer whose started process waits for the server's word: it ends
// with status 0 once the server calls daemonizer_ready, and with status 1
// when the server ends (or cannot be made) without calling it, so whoever
// started it learns of a failed start.  Returns the descriptor to hand to
// daemonizer_ready (close-on-exec), or -1 when no pipe could be made (the
// start then works as daemonizer does).
int daemonizer_waiting(const char* dir, mode_t mask) noexcept;

// Tells the started process that the server is ready, and closes fd.
// Nothing for fd -1.
void daemonizer_ready(int fd) noexcept;

#endif  // QVAE_SERVER_DAEMONIZER_H_
