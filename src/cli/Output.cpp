/*
 * Formats times, sizes, rates and messages for the terminal, and routes a command's item lines,
 * failures and JSON documents through ItemPrinter. Each ItemPrinter method that prints or changes
 * state takes one mutex. Its print hands the line to the current ProgressDisplay or writes it to
 * the streams itself. Failures are counted as they come, and finish prints the collected documents
 * and turns a nonzero count into ECommandFailed, so it belongs after the last item.
 */
#include "cli/Output.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

#include "cli/Commands.h"

namespace flk::client {

std::string IsoTime(TDateTime aTime) {
  if (aTime <= 1.0) return {};
  const auto seconds = DateTimeToUnix(aTime);
  // A time that DateTimeToUnix cannot convert, or that gmtime_r cannot split into parts, also
  // gives an empty string.
  if (!seconds) return {};
  const std::time_t time = static_cast<std::time_t>(*seconds);
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return {};
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string HumanBytes(std::int64_t aBytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  // Below 1024 the count is exact. Above that, the value is divided until it is under 1024 or the
  // unit reaches PiB; for example, 1536 becomes 1.5, printed as "1.5 KiB".
  if (aBytes < 1024) return std::to_string(aBytes) + " B";
  double value = static_cast<double>(aBytes);
  int unit = 0;
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string HumanRate(double aBytesPerSecond) {
  char text[32];
  // Decimal units, unlike HumanBytes: 812e6 gives "812 MB/s", 2.5e9 gives "2.50 GB/s", and
  // anything under 1e6 is shown in kB/s without a fraction.
  if (aBytesPerSecond >= 1e9) {
    std::snprintf(text, sizeof text, "%.2f GB/s", aBytesPerSecond / 1e9);
  } else if (aBytesPerSecond >= 1e6) {
    std::snprintf(text, sizeof text, "%.0f MB/s", aBytesPerSecond / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f kB/s", aBytesPerSecond / 1e3);
  }
  return text;
}

std::string ForDisplay(std::string aMessage) {
  // " (E" + letters and digits + ")" at the very end.
  const std::size_t open = aMessage.rfind(" (E");
  if (open == std::string::npos || aMessage.back() != ')') return aMessage;
  // Every character between "(E" and the final parenthesis must be a letter, digit or underscore.
  // So "Cannot create file x (EFCreateError)" becomes "Cannot create file x", while "(Error: disk
  // full)" stays. An empty message leaves at the npos test before back() is read.
  for (std::size_t i = open + 3; i + 1 < aMessage.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(aMessage[i])) && aMessage[i] != '_') return aMessage;
  }
  aMessage.erase(open);
  return aMessage;
}

std::string Printable(std::string_view aText) {
  std::string text(aText);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

void PrintJson(const Json& aDocument) {
  std::cout << aDocument.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

std::string Counted(std::int64_t aCount, std::string_view aOne, std::string_view aMany) {
  return std::to_string(aCount) + " " + std::string(aCount == 1 ? aOne : aMany);
}

ItemPrinter::ItemPrinter(std::string aCommand, const GlobalOptions& aOptions)
    : command_(std::move(aCommand)), dryRun_(aOptions.dryRun), json_(aOptions.json), verbosity_(aOptions.verbosity) {}

ProgressDisplay* ItemPrinter::showThrough(ProgressDisplay* aDisplay) {
  std::lock_guard guard(lock_);
  return std::exchange(display_, aDisplay);
}

void ItemPrinter::item(std::string_view aLine) {
  // Item lines show only at a verbosity other than Quiet and Normal, or in a dry run at Normal,
  // and never with --json.
  if (json_ || verbosity_ == Verbosity::Quiet || (verbosity_ == Verbosity::Normal && !dryRun_)) return;
  std::lock_guard guard(lock_);
  print(ProgressDisplay::Stream::Output, aLine);
}

void ItemPrinter::result(std::string_view aLine) {
  if (json_ || verbosity_ == Verbosity::Quiet) return;
  std::lock_guard guard(lock_);
  print(ProgressDisplay::Stream::Output, aLine);
}

void ItemPrinter::failed(std::string_view aMessage) {
  std::lock_guard guard(lock_);
  // Only this counts toward finish; entryFailed shows its line without counting, so the total in
  // finish is failed items, not failed entries.
  ++failures_;
  print(ProgressDisplay::Stream::Error, "flk: " + command_ + ": " + ForDisplay(std::string(aMessage)));
}

void ItemPrinter::entryFailed(std::string_view aPath, std::string_view aMessage) {
  std::lock_guard guard(lock_);
  print(ProgressDisplay::Stream::Error,
        "flk: " + command_ + ": " + std::string(aPath) + ": " + ForDisplay(std::string(aMessage)));
}

void ItemPrinter::print(ProgressDisplay::Stream aStream, std::string_view aLine) {
  const std::string line = Printable(aLine);
  // While a display is set, it writes every line, so a bar that is up can be cleared first.
  if (display_ != nullptr) return display_->printLine(aStream, line);
  if (aStream == ProgressDisplay::Stream::Output) {
    std::cout << line << '\n';
  } else {
    // Standard output is flushed before standard error is written, so lines of both streams keep
    // their order on a shared terminal.
    std::cout.flush();
    std::cerr << line << std::endl;
  }
}

void ItemPrinter::document(Json aDocument) {
  if (!json_) return;
  std::lock_guard guard(lock_);
  documents_.push_back(std::move(aDocument));
}

void ItemPrinter::finish(bool aSeveral, std::size_t aItems) const {
  std::lock_guard guard(lock_);
  // One item with exactly one document prints that object alone; otherwise the array is printed,
  // even when empty. The documents are printed before a failure is thrown, so partial results
  // still appear.
  if (json_) PrintJson(!aSeveral && documents_.size() == 1 ? documents_.front() : documents_);
  if (failures_ > 0) {
    throw ECommandFailed(std::to_string(failures_) + " of " + std::to_string(aItems) + " items failed");
  }
}

}  // namespace flk::client
