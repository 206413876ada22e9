#pragma once
// How `flk` prints results: plain text for people, or one JSON document per
// command with --json. Results go to standard output; messages and progress
// to standard error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/DateTime.h"

namespace flk::client {

using Json = nlohmann::ordered_json;

// "2026-12-13T23:30:43Z"; empty for a time the service could not read
// (1.0 or less).
std::string IsoTime(TDateTime aTime);
// "1.5 MiB", "512 B".
std::string HumanBytes(std::int64_t aBytes);
// "812 MB/s" (10^6 bytes per second).
std::string HumanRate(double aBytesPerSecond);
// Prints `aDocument` on standard output, indented, followed by a line feed.
void PrintJson(const Json& aDocument);

}  // namespace flk::client
