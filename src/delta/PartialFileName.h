#pragma once
// The name of the partial file of a resumable copy: a hidden file in the
// target's folder that holds what an interrupted copy wrote, so that the
// next copy of the same file continues from it. Both sides use the same
// form, so a partial is recognised by its name alone.

#include <string>
#include <string_view>

namespace flk::delta {

// The prefix every partial file's name starts with.
inline constexpr std::string_view kPartialFilePrefix = ".flk-partial-";

// ".flk-partial-" and the first 32 lower-case hexadecimal digits of the
// SHA-256 of the target's own name (its last path component, as bytes):
// fixed length, so it fits beside a target of any name.
std::string PartialFileName(std::string_view targetName);

// Whether `name` (a last path component) has the form PartialFileName makes.
bool IsPartialFileName(std::string_view name);

}  // namespace flk::delta
