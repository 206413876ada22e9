#pragma once
// TSafeFilesJournal: the safe-files list written down as it changes, so that
// the next run can delete the temporary files of uploads that a crash of
// the process cut short.
//
// The file holds one record per name added or removed; the records of one
// change (one name, or a batch of names) are appended with one write(2):
// "+" (added) or "-" (removed), the name's length in decimal, one blank,
// the name's bytes and a line feed (names may hold any byte). Replaying the
// records gives the list. When the list empties the file is emptied; when a
// record would take it past kSafeFilesJournalCompactionSize and past twice
// the size the last rewrite left, it is rewritten with the list alone (a
// new file renamed over the old one). Nothing is flushed to the disk: the
// records survive a crash of the process, not of the machine.
//
// A journal that cannot be read or opened costs the list its record and
// nothing else; one that cannot be written is emptied and given up, so
// that it never names a file wrongly. Nothing is reported.
//
// Thread safety: none; the safe-files list calls it under its own lock.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"

namespace flk {

// The records that list `aNames` as added, in order: the text of a journal
// that holds that list alone. The registry of partial files (files/
// PartialFiles.h) keeps its list in this form too.
std::string JournalRecordsOf(std::span<const std::string> aNames);
// The list that the records of `aText` give ("+" appends, "-" removes every
// equal name); a damaged record and what follows it are ignored.
std::vector<std::string> ReplayJournalRecords(std::string_view aText);

// The journal is rewritten only once it is larger than this many bytes.
inline constexpr std::int64_t kSafeFilesJournalCompactionSize = 65'536;

class TSafeFilesJournal {
 public:
  enum class EChange { Added, Removed };

  // The journal at `aPath`: reads the list that an earlier run left there
  // (see Previous) and opens the file for appending, creating it with mode
  // 0600 when it is missing.
  explicit TSafeFilesJournal(const std::string& aPath);
  TSafeFilesJournal(const TSafeFilesJournal&) = delete;
  TSafeFilesJournal& operator=(const TSafeFilesJournal&) = delete;
  // Closes the file and leaves it as it is.
  ~TSafeFilesJournal() = default;

  // The list that the earlier run's records give, in list order ("+"
  // appends, "-" removes every equal name); a damaged record and what
  // follows it are ignored. Empty when there was no journal.
  const std::vector<std::string>& Previous() const noexcept { return FPrevious; }

  // Empties the file (the list is empty) and forgets Previous. Until the
  // first Clear, this run's records follow the earlier run's, so the file
  // keeps naming the earlier run's files until they have been deleted.
  void Clear();

  // Records, with one write, that `aNames` were added to or removed from
  // the list, which is `aList` now.
  void Record(EChange aChange, std::span<const std::string> aNames,
              const std::vector<std::string>& aList);

  // Clear, then closes the file: later records are not written.
  void Close();

 private:
  // Appends `aRecords` with one write; false when it failed.
  bool Append(const std::string& aRecords);
  // Replaces the file by one that holds the records of `aList`.
  void Rewrite(const std::vector<std::string>& aList);
  void Truncate();

  const std::string FPath;
  std::vector<std::string> FPrevious;
  UniqueFd FFile;                      // open for appending; invalid when unusable
  std::int64_t FSize = 0;              // bytes in the file
  std::int64_t FSizeAfterRewrite = 0;  // bytes the last rewrite left
};

}  // namespace flk
