/*
 * Builds and parses the journal's length-prefixed records and keeps one append descriptor with a
 * running byte count. The constructor replays the old file before opening it, so Previous holds
 * the earlier run's list. Record either appends the new records or, when the size limit would be
 * passed or the write fails, hands the whole current list to Rewrite. Rewrite swaps in a fresh
 * file by rename. If any step of that fails, Rewrite falls back to Close, which truncates the file
 * and drops the descriptor.
 */
#include "files/SafeFilesJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <string_view>

#include "base/FileIO.h"

namespace flk {

namespace {

constexpr char kAdded = '+';
constexpr char kRemoved = '-';
// The file that a rewrite fills before it is renamed over the journal.
constexpr std::string_view kRewriteSuffix = ".new";

// Example: adding "ab" gives "+2 ab\n"; the length prefix lets a name hold blanks and line feeds
// without breaking the parse.
void AppendRecord(std::string& aOut, char aMark, const std::string& aName) {
  aOut.push_back(aMark);
  aOut.append(std::to_string(aName.size()));
  aOut.push_back(' ');
  aOut.append(aName);
  aOut.push_back('\n');
}

// The earlier run's journal, or nothing when it is missing or unreadable.
std::string ReadJournal(const std::string& aPath) {
  // A thrown exception and an empty optional both yield an empty text, which replays to an empty
  // list.
  try {
    return ReadWholeFile(aPath).value_or(std::string());
  } catch (const std::exception&) {
    return {};
  }
}

UniqueFd OpenForAppending(const std::string& aPath, int aExtraFlags) {
  UniqueFd fd;
  do {
    // O_APPEND puts every write at the current end, so writes after Truncate empties the file
    // through this same descriptor start again at offset zero.
    fd = UniqueFd(::open(aPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | aExtraFlags,
                         0600));
  } while (!fd.valid() && errno == EINTR);
  return fd;
}

// Writes all of `aText` to `aFd`; false when it failed.
bool WriteAll(int aFd, std::string_view aText) {
  while (!aText.empty()) {
    const ssize_t n = ::write(aFd, aText.data(), aText.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    aText.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string JournalRecordsOf(std::span<const std::string> aNames) {
  std::string records;
  for (const std::string& name : aNames) AppendRecord(records, kAdded, name);
  return records;
}

std::vector<std::string> ReplayJournalRecords(std::string_view aText) {
  std::vector<std::string> list;
  while (!aText.empty()) {
    const char mark = aText.front();
    if (mark != kAdded && mark != kRemoved) break;
    aText.remove_prefix(1);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), length);
    if (error != std::errc() || end == aText.data()) break;
    aText.remove_prefix(static_cast<std::size_t>(end - aText.data()));
    if (aText.empty() || aText.front() != ' ') break;
    aText.remove_prefix(1);
    // The name must be followed by one more byte, the line feed; e.g. "ab\n" after the blank with
    // length 3 has size 3, so replay stops there.
    if (aText.size() <= length || aText[length] != '\n') break;
    std::string name(aText.substr(0, length));
    aText.remove_prefix(length + 1);
    if (mark == kAdded) {
      list.push_back(std::move(name));
    } else {
      // A "-" drops every equal entry, not just the first.
      std::erase(list, name);
    }
  }
  return list;
}

TSafeFilesJournal::TSafeFilesJournal(const std::string& aPath)
    : FPath(aPath), FPrevious(ReplayJournalRecords(ReadJournal(aPath))), FFile(OpenForAppending(aPath, 0)) {
  struct stat status {};
  // FSize starts at the file's existing size, so the earlier run's records count toward the
  // compaction limit.
  if (FFile.valid() && ::fstat(FFile.get(), &status) == 0) FSize = status.st_size;
}

void TSafeFilesJournal::Clear() {
  FPrevious = {};
  Truncate();
}

void TSafeFilesJournal::Record(EChange aChange, std::span<const std::string> aNames,
                               const std::vector<std::string>& aList) {
  if (!FFile.valid()) return;
  if (aList.empty()) {
    Truncate();
    return;
  }
  std::string record;
  for (const std::string& name : aNames) AppendRecord(record, aChange == EChange::Added ? kAdded : kRemoved, name);
  // Example: if the last rewrite left 40,000 bytes the limit is 80,000; below 32,768 bytes the
  // limit stays at 65,536.
  const std::int64_t limit = std::max(kSafeFilesJournalCompactionSize, 2 * FSizeAfterRewrite);
  if (FSize + static_cast<std::int64_t>(record.size()) > limit) {
    Rewrite(aList);
  } else if (!Append(record)) {
    // A record written in part would end the replay early: the list is
    // written anew instead.
    Rewrite(aList);
  }
}

void TSafeFilesJournal::Close() {
  Clear();
  FFile.reset();
}

bool TSafeFilesJournal::Append(const std::string& aRecords) {
  if (!WriteAll(FFile.get(), aRecords)) return false;
  FSize += static_cast<std::int64_t>(aRecords.size());
  return true;
}

void TSafeFilesJournal::Rewrite(const std::vector<std::string>& aList) {
  const std::string records = JournalRecordsOf(aList);
  const std::string rewritePath = FPath + std::string(kRewriteSuffix);
  // O_TRUNC discards any ".new" file left behind, so stale records cannot precede the list.
  UniqueFd rewritten = OpenForAppending(rewritePath, O_TRUNC);
  if (rewritten.valid() && WriteAll(rewritten.get(), records) &&
      ::rename(rewritePath.c_str(), FPath.c_str()) == 0) {
    // Moving in the new descriptor closes the old one; appends now go to the renamed file.
    FFile = std::move(rewritten);
    FSize = FSizeAfterRewrite = static_cast<std::int64_t>(records.size());
    return;
  }
  ::unlink(rewritePath.c_str());
  // A journal that cannot be kept true must not name files wrongly later:
  // it is emptied and given up.
  Close();
}

void TSafeFilesJournal::Truncate() {
  if (!FFile.valid()) return;
  // If truncation fails the descriptor is dropped, so every later Record returns at once.
  if (::ftruncate(FFile.get(), 0) != 0) {
    FFile.reset();
    return;
  }
  FSize = FSizeAfterRewrite = 0;
}

}  // namespace flk
