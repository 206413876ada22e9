#pragma once
// The manual of `flk`: the overview and one page per command.

#include <optional>
#include <string>
#include <string_view>

namespace flk::client {

// The overview page (`flk help`).
std::string_view OverviewHelp();
// The page of one command; nullopt for an unknown name.
std::optional<std::string_view> CommandHelp(std::string_view aCommand);

}  // namespace flk::client
