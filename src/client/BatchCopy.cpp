/*
 * Copies a group of files each way over one server connection in a single batch request, returning
 * one BatchOutcome per input file at the same index. push reads local files into memory and marks
 * those over the size limit TooLarge and those it cannot read Failed. It sends the rest in one put
 * and maps the per-file results back through their indices. pull fetches every remote path in one
 * get and writes each answer to its local path. A cancel is checked between steps and propagates
 * as EInterrupted, while any other failure of the batch call marks every file it covered as
 * Failed.
 */
#include "client/BatchCopy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "base/Exception.h"
#include "base/UniqueFd.h"
#include "client/FileBatches.h"
#include "client/LocalFiles.h"
#include "client/RemoteFiles.h"
#include "client/ServerConnection.h"

namespace flk::client {

namespace {

using State = BatchOutcome::State;

BatchOutcome Failed(std::string aError) { return BatchOutcome{State::Failed, std::move(aError)}; }

// The content, time and (with `aWithMode`) permission bits of a local file,
// or nullopt when it is larger than `aLargest`. Throws EFOpenError or
// EReadError.
std::optional<FileToPut> ReadLocalFile(const BatchFile& aFile, std::int64_t aLargest, bool aWithMode) {
  // O_NONBLOCK keeps the open from waiting on a FIFO. The file type is checked only after fstat,
  // before anything is read.
  const int fd = ::open(aFile.local.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw SystemError<EFOpenError>(errno, "Cannot open file", aFile.local);
  const UniqueFd file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw SystemError<EFOpenError>(errno, "Cannot open file", aFile.local);
  if (!S_ISREG(status.st_mode)) throw EFOpenError("Cannot open file \"" + aFile.local + "\". Not a regular file");
  // A file that is too large returns nullopt rather than throwing, so push can report it as
  // TooLarge.
  if (status.st_size > aLargest) return std::nullopt;
  FileToPut put;
  put.path = aFile.remote;
  put.data.resize(static_cast<std::size_t>(status.st_size));
  ReadAt(fd, put.data, 0, aFile.local);
  put.modified = ModifiedOf(status);
  // Only the permission bits 0777 are sent; file type and other high bits are masked off.
  if (aWithMode) put.mode = static_cast<std::uint32_t>(status.st_mode & 0777);
  return put;
}

// Replaces the local file `aPath` with `aData`, modified at `aModified`,
// with the permission bits `aMode` when given.
void WriteLocalFile(const std::string& aPath, const TBytes& aData, TDateTime aModified,
                    std::optional<std::uint32_t> aMode) {
  // The data is written through LocalTemporaryFile, and commit puts it in place with the given
  // time and mode.
  LocalTemporaryFile file(aPath);
  WriteAt(file.fd(), aData, 0, file.path());
  file.commit(aModified, aMode);
}

}  // namespace

void BatchCopier::checkCancelled() const {
  if (options_.cancel && *options_.cancel) throw EInterrupted(kInterrupted);
}

std::vector<BatchOutcome> BatchCopier::push(std::span<const BatchFile> aFiles) {
  std::vector<BatchOutcome> outcomes(aFiles.size());
  std::vector<FileToPut> files;
  std::vector<std::size_t> sent;  // the index in aFiles of each element of files
  files.reserve(aFiles.size());
  sent.reserve(aFiles.size());
  // Modes go out only when asked for and when the server's version offers them.
  const bool withModes = options_.keepModes && RemoteFiles::ModesOffered(connection_.versionInfo());
  for (std::size_t i = 0; i < aFiles.size(); ++i) {
    checkCancelled();
    try {
      std::optional<FileToPut> file = ReadLocalFile(aFiles[i], largestFile_, withModes);
      if (!file) {
        outcomes[i].state = State::TooLarge;
        continue;
      }
      files.push_back(std::move(*file));
      sent.push_back(i);
    } catch (const Exception& error) {
      // A file that cannot be read fails alone, and the loop goes on with the others.
      outcomes[i] = Failed(error.what());
    }
  }
  // When nothing could be read, no request is sent.
  if (files.empty()) return outcomes;
  checkCancelled();
  std::vector<std::optional<std::string>> results;
  try {
    results = RemoteFileBatches(connection_, options_.bandwidth.get(), options_.cancel).put(files);
  } catch (const EInterrupted&) {
    throw;
  } catch (const std::exception& error) {
    for (const std::size_t index : sent) outcomes[index] = Failed(error.what());
    return outcomes;
  }
  // results follows the order of files, so sent[i] maps each answer back to its place in aFiles.
  // An empty optional means success, and the outcome stays as built.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (results[i]) outcomes[sent[i]] = Failed(std::move(*results[i]));
  }
  return outcomes;
}

std::vector<BatchOutcome> BatchCopier::pull(std::span<const BatchFile> aFiles, std::int64_t aMaxAnswerBytes) {
  std::vector<BatchOutcome> outcomes(aFiles.size());
  std::vector<std::string> paths;
  paths.reserve(aFiles.size());
  for (const BatchFile& file : aFiles) paths.push_back(file.remote);
  checkCancelled();
  std::vector<FileGot> got;
  try {
    got = RemoteFileBatches(connection_, options_.bandwidth.get(), options_.cancel).get(paths, aMaxAnswerBytes);
  } catch (const EInterrupted&) {
    throw;
  } catch (const std::exception& error) {
    for (BatchOutcome& outcome : outcomes) outcome = Failed(error.what());
    return outcomes;
  }
  // got follows the order of paths, and so of aFiles.
  for (std::size_t i = 0; i < aFiles.size(); ++i) {
    checkCancelled();
    if (got[i].error) {
      outcomes[i] = Failed(std::move(*got[i].error));
      continue;
    }
    try {
      WriteLocalFile(aFiles[i].local, got[i].data, got[i].modified,
                     options_.keepModes ? got[i].mode : std::nullopt);
    } catch (const Exception& error) {
      outcomes[i] = Failed(error.what());
    }
    // Each file's data is released right after it is written, so memory use falls as the loop goes
    // on.
    got[i].data = TBytes();  // given back as soon as written
  }
  return outcomes;
}

}  // namespace flk::client
