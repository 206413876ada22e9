#pragma once
// The text of flk's progress display, as pure functions of what is known
// about a copy: the line a terminal shows (fitted to its width) and the
// plain line written where standard error is not a terminal.

#include <cstdint>
#include <string>
#include <string_view>

namespace flk::client {

struct ProgressState {
  // The file being copied (of a tree: the current one); may be empty.
  std::string name;
  std::int64_t doneBytes = 0;
  std::int64_t totalBytes = 0;  // 0: an empty file or tree, shown as complete
  // A tree shows its files done and planned; a single copy does not.
  bool tree = false;
  std::int64_t filesDone = 0;
  std::int64_t filesTotal = 0;
  double bytesPerSecond = 0;  // 0 or less: not known yet (no rate, no time left)
};

// The line for a terminal `aColumns` wide, without "\r" or line end: never
// more than aColumns - 1 columns, so that it neither wraps nor scrolls. The
// parts, in order: [name] [files] percentage [bar] bytes rate time-left
// [tree: name]. When they do not fit, first the bar goes, then the rate,
// then the name (which is shortened from the front to its last characters
// before that), the total of the bytes, the bytes, the time left and the
// files; a terminal narrower than the percentage gets its first columns.
// Control characters and bytes that are not UTF-8 in the name are shown as
// '?'; characters beyond ASCII are counted as two columns, the most any
// takes.
std::string FormatProgressBar(const ProgressState& aState, int aColumns);

// The plain line: "NAME: 120.0 MiB of 300.0 MiB (40%), 85 MB/s, 0:03 left",
// for a tree "12/40 files, 120.0 MiB of 300.0 MiB (40%), ..., NAME"; the
// rate and the time left only when known, control characters in the name
// shown as '?'.
std::string FormatProgressLine(const ProgressState& aState);

// "0:07", "12:03", "1:02:03".
std::string FormatDuration(double aSeconds);

}  // namespace flk::client
