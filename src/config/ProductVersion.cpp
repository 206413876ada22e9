/*
 * Returns the program's version as a fixed text, built anew on each call.
 */
#include "config/ProductVersion.h"

namespace flk {

std::string ProductVersion() { return "1.7.10"; }

}  // namespace flk
