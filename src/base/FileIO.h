#pragma once
// Whole-file reads and atomic whole-file replacement; buffers that are to be
// filled from or for a file.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/Stream.h"

namespace flk {

// The folder part of `path`: the text before its last "/", "/" for a path
// directly below the root, "." for a bare name.
std::string FolderOf(const std::string& path);

// A path that opens the object of descriptor `fd` again, O_PATH
// descriptors included (its entry in /proc/self/fd).
std::string ProcPathOf(int fd);

// Gives `bytes` room for `capacity` bytes (its size unchanged) for a fill
// that follows at once. A buffer of a few MiB that the allocator maps anew
// is asked to be backed by huge pages and to be mapped in one call:
// faulting in its 4 KiB pages one by one costs more than the copy that
// fills them on some virtual machines. A smaller buffer is only reserved.
void ReserveForFill(TBytes& bytes, std::size_t capacity);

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

// The same for the entry `name` of the folder open as `folderFd` (any
// descriptor of a folder, O_PATH included): the temporary file is made in
// that folder and renamed over `name` there, so that a folder swapped for
// another meanwhile changes nothing. `kept` is the status of the file
// replaced (its permission bits and owner are kept), null for a new file.
// `path` names the file in errors.
void ReplaceFileInFolder(int folderFd, const std::string& name, const std::string& content,
                         const struct stat* kept, unsigned newFileMode, const std::string& path);

}  // namespace flk
