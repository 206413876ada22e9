#pragma once
// What flkd tells the service manager, and what it learns from it: the
// notification of its state (the notify protocol: READY=1, STOPPING=1 on
// the socket named by NOTIFY_SOCKET) and whether its standard error is the
// journal (JOURNAL_STREAM).
//
// Stateless; every function may be called from any thread.

#include <string_view>

namespace flk {

// Sends `aState` ("READY=1", "STOPPING=1") to the service manager. Does
// nothing when NOTIFY_SOCKET is not set (not started by a service manager
// that waits for it); a notification that cannot be sent is logged at
// warning, since the manager then decides the start failed on its own.
void NotifyServiceManager(std::string_view aState);

// True when `aJournalStream` (the value of JOURNAL_STREAM, "DEVICE:INODE"
// in decimal; may be null) names the file that descriptor `aFd` is open on.
bool IsJournalStream(const char* aJournalStream, int aFd);

// IsJournalStream for the environment's JOURNAL_STREAM and standard error.
bool StandardErrorIsJournal();

}  // namespace flk
