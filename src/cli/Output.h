#pragma once
// How `flk` prints results: plain text for people, or one JSON document per
// command with --json. Results go to standard output; messages and progress
// to standard error.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/DateTime.h"
#include "cli/CommandLine.h"
#include "cli/Progress.h"
#include "client/ServerConnection.h"

namespace flk::client {

using Json = nlohmann::ordered_json;

// "2026-12-13T23:30:43Z"; empty for a time the service could not read
// (1.0 or less).
std::string IsoTime(TDateTime aTime);
// "1.5 MiB", "512 B".
std::string HumanBytes(std::int64_t aBytes);
// "812 MB/s" (10^6 bytes per second).
std::string HumanRate(double aBytesPerSecond);
// A message of the service or the client library as flk shows it: the
// service ends its error texts with the internal name of the error in
// parentheses ("Cannot create file ... (EFCreateError)"), which is dropped.
std::string ForDisplay(std::string aMessage);
// Text from the service or the network as one safe line for a terminal:
// control characters (line breaks, escape sequences) become "?", so a
// name cannot move the cursor or forge a line. --json gives such text
// exactly.
std::string Printable(std::string_view aText);
// Prints `aDocument` on standard output, indented, followed by a line feed.
void PrintJson(const Json& aDocument);
// "1 folder", "2 folders".
std::string Counted(std::int64_t aCount, std::string_view aOne, std::string_view aMany);

// The lines of one command that acts on items (files, folders), by the
// global options:
// - item lines ("removed /a", "copied sub/b.txt"): with -v, and in a dry
//   run (then they read "would ..."), not with -q or --json;
// - result and summary lines: unless -q or --json;
// - failures of single items: always, on standard error, as
//   "flk: COMMAND: message", and counted;
// - with --json, the items' documents are collected and printed at the end
//   by finish: the one object alone, or an array of them.
// While a progress display is shown (showThrough), every line goes through
// it, so that a bar that is up is cleared first.
// Thread-safe (one lock around everything, taken before the display's):
// mirror's workers report at once.
class ItemPrinter {
 public:
  ItemPrinter(std::string aCommand, const GlobalOptions& aOptions);
  ItemPrinter(const ItemPrinter&) = delete;
  ItemPrinter& operator=(const ItemPrinter&) = delete;

  bool dryRun() const noexcept { return dryRun_; }
  // Prints through `aDisplay` from now on (nullptr: straight to the
  // streams) and returns the display used so far; the display must outlive
  // its use here (see ShowThrough).
  ProgressDisplay* showThrough(ProgressDisplay* aDisplay);

  // An item done, or in a dry run one that would be done.
  void item(std::string_view aLine);
  // A result or a summary.
  void result(std::string_view aLine);
  // A failed item: counted, and shown as "flk: COMMAND: message".
  void failed(std::string_view aMessage);
  // A failed entry inside an item (a file of a folder copy): shown as
  // "flk: COMMAND: PATH: message", not counted.
  void entryFailed(std::string_view aPath, std::string_view aMessage);
  // An item's JSON document (kept with --json only).
  void document(Json aDocument);

  // Runs `aWork` for one item. Alone (`aSeveral` false), its failure is the
  // command's and is thrown on; otherwise it is reported by failed() and
  // the caller goes on with the next. EInterrupted is always thrown on.
  template <class Work>
  void attempt(bool aSeveral, Work&& aWork) {
    if (!aSeveral) return aWork();
    try {
      aWork();
    } catch (const EInterrupted&) {
      throw;
    } catch (const std::exception& error) {
      failed(error.what());
    }
  }

  // Ends the command: prints the documents (with --json: the one alone when
  // not `aSeveral`, an array otherwise) and throws ECommandFailed when any
  // of the `aItems` items failed.
  void finish(bool aSeveral, std::size_t aItems) const;

 private:
  // One line on standard output or standard error; the caller holds the
  // lock.
  void print(ProgressDisplay::Stream aStream, std::string_view aLine);

  const std::string command_;
  const bool dryRun_;
  const bool json_;
  const Verbosity verbosity_;
  mutable std::mutex lock_;  // guards the streams and the fields below
  ProgressDisplay* display_ = nullptr;
  std::size_t failures_ = 0;
  Json documents_ = Json::array();
};

// Shows a printer's lines through a display for as long as it lives, then
// through the one used before.
class ShowThrough {
 public:
  ShowThrough(ItemPrinter& aPrinter, ProgressDisplay& aDisplay)
      : printer_(aPrinter), previous_(aPrinter.showThrough(&aDisplay)) {}
  ~ShowThrough() { printer_.showThrough(previous_); }
  ShowThrough(const ShowThrough&) = delete;
  ShowThrough& operator=(const ShowThrough&) = delete;

 private:
  ItemPrinter& printer_;
  ProgressDisplay* const previous_;
};

}  // namespace flk::client
