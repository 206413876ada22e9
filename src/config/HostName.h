#pragma once
// The machine's network name.

#include <string>
#include <string_view>

namespace flk {

// The host name as the system gives it, cut before the first ".local"
// (case-sensitive); empty when the system call fails.
std::string LocalHostName();

// The rule above applied to a given name.
std::string StripLocalSuffix(std::string_view aHostName);

}  // namespace flk
