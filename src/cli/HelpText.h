#pragma once
// The manual of `flk`: the overview and one page per command.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flk::client {

// The overview page (`flk help`).
std::string_view OverviewHelp();
// The page of one command; nullopt for an unknown name.
std::optional<std::string_view> CommandHelp(std::string_view aCommand);
// The commands that have a page of their own.
std::vector<std::string_view> CommandPageNames();

}  // namespace flk::client
