#pragma once
// What this program reports about itself.

#include <string>

namespace flk {

// The version of this program: "1.7.10".
std::string ProductVersion();

}  // namespace flk
