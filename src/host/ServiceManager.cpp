/*
 * Sends state notifications to the service manager through sd_notify, logging a warning instead of
 * throwing when one fails. It also checks whether a descriptor is the journal's stream:
 * JOURNAL_STREAM is parsed as "DEVICE:INODE" and compared with the device and inode that fstat
 * reports.
 */
#include "host/ServiceManager.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "base/Exception.h"
#include "base/Log.h"

namespace flk {

namespace {

// Reads a decimal number from the start of `aText` and moves past it.
template <typename Number>
bool ReadNumber(std::string_view& aText, Number& aNumber) {
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), aNumber);
  // A string with no leading digit, such as ":5" or an empty one, is rejected here. So is a value
  // too large for Number, which from_chars reports as an error.
  if (error != std::errc() || end == aText.data()) return false;
  aText.remove_prefix(static_cast<std::size_t>(end - aText.data()));
  return true;
}

}  // namespace

void NotifyServiceManager(std::string_view aState) {
  const std::string state(aState);
  // sd_notify returns a negative errno on failure, so -sent gives SystemErrorText a positive code;
  // a return of 0 is not logged.
  const int sent = ::sd_notify(0, state.c_str());
  if (sent < 0) LogWarning("Cannot notify the service manager of " + state + ": " + SystemErrorText(-sent));
}

bool IsJournalStream(const char* aJournalStream, int aFd) {
  if (aJournalStream == nullptr) return false;
  std::string_view text(aJournalStream);
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!ReadNumber(text, device) || text.empty() || text.front() != ':') return false;
  text.remove_prefix(1);
  // Anything left after the inode, as in "8:12x", rejects the whole value.
  if (!ReadNumber(text, inode) || !text.empty()) return false;
  struct stat status {};
  if (::fstat(aFd, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

bool StandardErrorIsJournal() { return IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO); }

}  // namespace flk
