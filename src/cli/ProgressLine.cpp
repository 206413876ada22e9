/*
 * Builds the text of the progress display from a ProgressState: a terminal line fitted to a width,
 * a plain line, and durations. A name is first split into Glyphs, each with the text shown and the
 * columns it takes. ASCII controls and bytes that are not valid UTF-8 become '?', and every other
 * non-ASCII character counts as two columns. BarLine holds every part of the terminal line with a
 * flag per part. FormatProgressBar clears flags in a fixed order until the least width fits, then
 * gives spare columns first to the name and then to the bar.
 */
#include "cli/ProgressLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cli/Output.h"

namespace flk::client {

namespace {

// The inside of the bar is kept between kMinBar and kMaxBar columns. At its least, a name takes
// kMinName columns, or fewer if it is shorter.
constexpr int kMinBar = 10;  // inside the brackets
constexpr int kMaxBar = 40;
constexpr int kMinName = 10;
constexpr const char* kEllipsis = "...";
constexpr int kEllipsisWidth = 3;

// One character of a name as it is shown, and the columns it may take.
struct Glyph {
  std::string text;
  int width = 1;
};

// The length of the UTF-8 sequence at the start of `aText` (a well-formed
// one, not a C1 control), or 0.
std::size_t SequenceLength(std::string_view aText) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(aText[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t point = 0;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 are rejected at once. Three- and four-byte overlong
  // forms are caught after decoding.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (aText.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    // Every byte after the lead must have the form 10xxxxxx.
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    point = (point << 6) | (byte(i) & 0x3Fu);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
  // A two-byte sequence can only decode to 0x80 or more, so this test catches the C1 controls 0x80
  // to 0x9F.
  const bool control = point < 0xA0;
  if (overlong || surrogate || control || point > 0x10FFFF) return 0;
  return length;
}

std::vector<Glyph> Glyphs(std::string_view aText) {
  std::vector<Glyph> glyphs;
  std::size_t i = 0;
  while (i < aText.size()) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      // Bytes 0x00 to 0x1F and 0x7F become '?' so a name cannot carry a line break or terminal
      // escape into the display.
      glyphs.push_back(Glyph{std::string(1, c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c)), 1});
      ++i;
      continue;
    }
    const std::size_t length = SequenceLength(aText.substr(i));
    if (length == 0) {
      // Only the bad byte becomes '?', and scanning goes on at the next byte. Example: "\xE2(" is
      // '?' followed by '('.
      glyphs.push_back(Glyph{"?", 1});
      ++i;
    } else {
      glyphs.push_back(Glyph{std::string(aText.substr(i, length)), 2});
      i += length;
    }
  }
  return glyphs;
}

int WidthOf(const std::vector<Glyph>& aGlyphs) {
  int width = 0;
  for (const Glyph& glyph : aGlyphs) width += glyph.width;
  return width;
}

std::string Joined(const std::vector<Glyph>& aGlyphs, std::size_t aFrom = 0) {
  std::string text;
  for (std::size_t i = aFrom; i < aGlyphs.size(); ++i) text += aGlyphs[i].text;
  return text;
}

// The name in at most `aWidth` columns: whole, or "..." and its end.
std::string Shortened(const std::vector<Glyph>& aGlyphs, int aWidth) {
  if (WidthOf(aGlyphs) <= aWidth) return Joined(aGlyphs);
  // Keeps the longest tail that fits after the three-column ellipsis. Example: "abcdefghij" in 6
  // columns: width starts at 3 and takes j, i, h to reach 6, giving "...hij".
  std::size_t from = aGlyphs.size();
  int width = kEllipsisWidth;
  while (from > 0 && width + aGlyphs[from - 1].width <= aWidth) width += aGlyphs[--from].width;
  return kEllipsis + Joined(aGlyphs, from);
}

double Fraction(const ProgressState& aState) {
  // A total of 0 or less counts as complete, so an empty file shows 100% and no division by zero
  // happens. The clamp keeps done bytes past the total at 100%.
  if (aState.totalBytes <= 0) return 1.0;
  return std::clamp(static_cast<double>(aState.doneBytes) / static_cast<double>(aState.totalBytes), 0.0, 1.0);
}

// Floor, so 99.9% shows as 99% until the copy is truly done.
int Percent(const ProgressState& aState) { return static_cast<int>(std::floor(Fraction(aState) * 100)); }

bool RateKnown(const ProgressState& aState) { return aState.bytesPerSecond > 0; }

// "0:03 left", or empty when the rate is not known or nothing is left.
std::string TimeLeft(const ProgressState& aState) {
  if (!RateKnown(aState) || aState.totalBytes <= aState.doneBytes) return {};
  return FormatDuration(static_cast<double>(aState.totalBytes - aState.doneBytes) / aState.bytesPerSecond) + " left";
}

// The parts of a terminal line and which of them are shown.
struct BarLine {
  std::vector<Glyph> name;
  std::string files;    // "12/40 files", empty for a single copy
  std::string percent;  // "40%"
  std::string done;     // "120.0 MiB"
  std::string total;    // "/300.0 MiB"
  std::string rate;     // empty when not known
  std::string left;     // empty when not known
  double fraction = 0;
  bool tree = false;

  bool showName = true;
  bool showFiles = true;
  bool showBar = true;
  bool showDone = true;
  bool showTotal = true;
  bool showRate = true;
  bool showLeft = true;

  bool nameShown() const { return showName && !name.empty(); }
  int nameWidth() const { return WidthOf(name); }
  int minNameWidth() const { return std::min(nameWidth(), kMinName); }

  // The line with the name in at most `aNameWidth` columns (none: 0) and
  // `aBarWidth` columns inside the bar's brackets.
  std::string compose(int aNameWidth, int aBarWidth) const {
    std::vector<std::string> parts;
    const bool name = nameShown() && aNameWidth > 0;
    // A single copy puts the name first and a tree puts it last.
    if (name && !tree) parts.push_back(Shortened(this->name, aNameWidth));
    if (showFiles && !files.empty()) parts.push_back(files);
    parts.push_back(percent);
    if (showBar) {
      // Example: fraction 0.4 in 10 columns fills 4 with '=', adds '>', pads to 11 characters and
      // closes with ']', giving "[====>     ]". At full width no '>' is added.
      const int filled = static_cast<int>(fraction * aBarWidth);
      std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '=');
      if (filled < aBarWidth) bar += '>';
      bar.resize(static_cast<std::size_t>(aBarWidth) + 1, ' ');
      parts.push_back(bar + "]");
    }
    if (showDone) parts.push_back(showTotal ? done + total : done);
    if (showRate && !rate.empty()) parts.push_back(rate);
    if (showLeft && !left.empty()) parts.push_back(left);
    if (name && tree) parts.push_back(Shortened(this->name, aNameWidth));
    std::string line;
    for (const std::string& part : parts) line += (line.empty() ? "" : " ") + part;
    return line;
  }

  // Columns of the line with its elastic parts at their least. Without
  // the name the line is ASCII.
  int minimumWidth() const {
    // compose(0, kMinBar) leaves the name out, so its byte size equals its columns. The extra 1 is
    // the space before the name.
    const int withoutName = static_cast<int>(compose(0, kMinBar).size());
    return withoutName + (nameShown() ? minNameWidth() + 1 : 0);
  }
};

}  // namespace

std::string FormatDuration(double aSeconds) {
  // Caps at 99:59:59 and maps NaN or infinity there too, so a tiny rate cannot print a huge count;
  // negative values become 0. Example: 3723.4 rounds to 3723 and shows as 1:02:03.
  constexpr double kMost = 100.0 * 3600 - 1;
  const double bounded = std::isfinite(aSeconds) ? std::clamp(aSeconds, 0.0, kMost) : kMost;
  const auto whole = static_cast<long long>(std::llround(bounded));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string FormatProgressBar(const ProgressState& aState, int aColumns) {
  // One column stays free so that a full line never makes the terminal wrap.
  const int room = aColumns - 1;
  if (room <= 0) return {};
  char percent[16];
  std::snprintf(percent, sizeof percent, "%d%%", Percent(aState));
  BarLine line;
  line.name = Glyphs(aState.name);
  line.tree = aState.tree;
  if (aState.tree) line.files = std::to_string(aState.filesDone) + "/" + std::to_string(aState.filesTotal) + " files";
  line.percent = percent;
  line.done = HumanBytes(aState.doneBytes);
  line.total = "/" + HumanBytes(aState.totalBytes);
  if (RateKnown(aState)) line.rate = HumanRate(aState.bytesPerSecond);
  line.left = TimeLeft(aState);
  line.fraction = Fraction(aState);

  bool* const dropOrder[] = {&line.showBar,   &line.showRate, &line.showName, &line.showTotal,
                             &line.showDone,  &line.showLeft, &line.showFiles};
  // Stops at the first point where the line fits, so parts later in the order stay shown.
  for (bool* part : dropOrder) {
    if (line.minimumWidth() <= room) break;
    *part = false;
  }
  int spare = room - line.minimumWidth();
  // If even the reduced line is too wide, it is cut to the room. With the name gone the line is
  // ASCII, so cutting bytes cuts columns.
  if (spare < 0) return line.compose(0, 0).substr(0, static_cast<std::size_t>(room));  // ASCII by now
  int nameWidth = line.minNameWidth();
  if (line.nameShown()) {
    // Spare columns go to the name up to its full width, and what is left widens the bar up to
    // kMaxBar. Example: room 79, least width 60 and a 30-column name: the name grows from 10 to
    // 29, taking all 19 spare columns, and the bar stays at 10.
    const int grown = std::min(line.nameWidth() - nameWidth, spare);
    nameWidth += grown;
    spare -= grown;
  }
  return line.compose(nameWidth, kMinBar + std::min(spare, kMaxBar - kMinBar));
}

std::string FormatProgressLine(const ProgressState& aState) {
  // The name is cleaned through Glyphs but not shortened, because a plain line has no width to
  // fit.
  const std::string name = Joined(Glyphs(aState.name));
  std::string line;
  if (aState.tree) {
    line = std::to_string(aState.filesDone) + "/" + std::to_string(aState.filesTotal) + " files, ";
  } else if (!name.empty()) {
    line = name + ": ";
  }
  line += HumanBytes(aState.doneBytes) + " of " + HumanBytes(aState.totalBytes) + " (" +
          std::to_string(Percent(aState)) + "%)";
  if (RateKnown(aState)) line += ", " + HumanRate(aState.bytesPerSecond);
  const std::string left = TimeLeft(aState);
  if (!left.empty()) line += ", " + left;
  if (aState.tree && !name.empty()) line += ", " + name;
  return line;
}

}  // namespace flk::client
