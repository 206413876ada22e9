#pragma once
// Whole-file reads and atomic whole-file replacement.

#include <optional>
#include <string>

namespace flk {

// The whole content of `path`, or nullopt when no file exists there.
// Throws EFOpenError when the path cannot be opened (a folder included) and
// EReadError when reading fails.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Replaces `path` with `content` so that readers and a crash see either the
// old or the new file, never a mix: the content goes to a temporary file in
// the same folder, is flushed to disk and renamed over `path`. When `path`
// is a symbolic link, the file it points to is replaced and the link stays.
// An existing file keeps its permission bits and, where the caller may set
// them, its owner and group; a new file gets `newFileMode`. On failure the
// temporary file is removed, `path` is untouched, and EFCreateError or
// EWriteError is thrown with the system's description.
void ReplaceFileAtomically(const std::string& path, const std::string& content,
                           unsigned newFileMode);

}  // namespace flk
