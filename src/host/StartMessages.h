#pragma once
// The texts of a start: what the detaching start prints on the console and
// the line the daemon logs once its servers run. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/FLKDCommon.h"
#include "config/ServiceSettings.h"
#include "server/LogonControl.h"

namespace flk {

// The lines a detaching start prints once its servers listen on
// FLKD_Port: the port, the help hint, the WARNING about an empty password
// (followed by the line about logons from this machine when that rule
// applies) and an empty line.
std::string ListeningMessage(const TFLKDConfigRecord& aSettings);

// The lines a detaching start prints when a port is taken: the busy-port
// line with the service's port `aPort` (FLKD_Port), `aDetail` (which port
// failed and why) on a line of its own when not empty, and an empty line.
std::string BusyPortMessage(std::int32_t aPort, std::string_view aDetail = {});

// What the start log line reports.
struct TStartFacts {
  std::int32_t HttpPort = 0;
  std::int32_t ChannelPort = 0;
  std::int32_t DiscoveryPort = 0;
  std::string SettingsFile;
  TFLKDConfigRecord Settings;
  TStartOptions Options;
};

// One line: version, the three ports, the settings file, who may log on
// ("password set", "no password: logons from this machine only" or
// "management service HOST:PORT"), the served folders or "whole machine",
// and "read-only" or "read-write". Texts from the settings are quoted.
std::string StartLogLine(const TStartFacts& aFacts);

}  // namespace flk
