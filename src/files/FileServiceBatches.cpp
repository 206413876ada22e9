// FileService: many small files stored or read whole in one call.

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/Exception.h"
#include "base/Text.h"
#include "files/FileService.h"
#include "hashing/HashingAlg.h"

namespace flk {

namespace {

// Batch reads go to the disk in blocks of this many bytes, so that a stop
// request is seen between two of them.
constexpr std::int64_t kFetchBlockSize = 1'048'576;

// The hidden files of one PutFiles call are named ".flk-put-<call>-<index>"
// beside their targets; <call> is random for each call.
constexpr std::string_view kTemporaryPrefix = ".flk-put-";

// The folder part of `path` ("" for a bare name; the root stays "/").
std::string FolderPartOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Random text that tells one call's hidden files from another's.
std::string CallTag() {
  std::uint8_t bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("No random bytes for a temporary name");
  return AsciiLowerCase(HexUpper(bytes));
}

// The hidden file beside `target` for entry `index` of the call `tag`.
std::string TemporaryNameFor(const std::string& target, const std::string& tag, std::size_t index) {
  const std::string folder = FolderPartOf(target);
  std::string name = folder.empty() ? std::string() : (folder == "/" ? folder : folder + "/");
  name.append(kTemporaryPrefix).append(tag).append("-").append(std::to_string(index));
  return name;
}

// Raises the refusal of a digest that does not match `file`'s data.
void CheckDigest(const TPutFileItem& file) {
  if (file.Hash.empty() ||
      !SameTextAscii(HashBytes(EDigestAlgorithm::SHA256, file.Data), file.Hash)) {
    throw EOperationRefused("The data of " + file.Name + " does not match its digest");
  }
}

// The hidden files of one call, listed in the safe-files list while the
// call runs: added with one journal write, removed with one.
class ListedTemporaries {
 public:
  ListedTemporaries(TSafeFilesList& list, std::vector<std::string> names)
      : list_(list), names_(std::move(names)) {
    list_.AddSafeFiles(names_);
  }
  ListedTemporaries(const ListedTemporaries&) = delete;
  ListedTemporaries& operator=(const ListedTemporaries&) = delete;
  ~ListedTemporaries() { list_.RemoveSafeFiles(names_); }

 private:
  TSafeFilesList& list_;
  const std::vector<std::string> names_;
};

// A hidden file this call created: removed again unless it was kept (by
// renaming it over its target).
class CreatedTemporary {
 public:
  CreatedTemporary(FileSystem& fileSystem, const std::string& path) : fileSystem_(fileSystem), path_(path) {}
  CreatedTemporary(const CreatedTemporary&) = delete;
  CreatedTemporary& operator=(const CreatedTemporary&) = delete;
  ~CreatedTemporary() {
    if (!kept_) fileSystem_.Unlink(path_);
  }
  void Keep() noexcept { kept_ = true; }

 private:
  FileSystem& fileSystem_;
  const std::string path_;
  bool kept_ = false;
};

// Creates the hidden file `temporary` for `target`, for its owner only with
// `ownerOnly`, and gives its status. A refusal of the served folders names
// the target, and a missing folder is reported as the path checks report
// it.
std::unique_ptr<TStream> CreateTemporary(FileSystem& fileSystem, const std::string& temporary,
                                         const std::string& target, bool ownerOnly, struct stat& status) {
  try {
    return fileSystem.OpenWithStatus(
        temporary, ownerOnly ? FileSystem::OpenMode::CreateNewPrivate : FileSystem::OpenMode::CreateNew, status);
  } catch (const EAccessDenied&) {
    throw OutsideServedFolders(target);
  } catch (const EFCreateError&) {
    const std::string folder = FolderPartOf(target);
    if (!folder.empty() && !LocalDirectoryExists(fileSystem, folder)) {
      throw EDirectoryNotFoundException("The specified path was not found");
    }
    throw;
  }
}

// Sets the modification time of `path` to `mod`, keeping its access time.
void SetModificationTime(FileSystem& fileSystem, const std::string& path, TDateTime mod,
                         const std::string& target) {
  const std::optional<std::int64_t> seconds = DateTimeToUnix(mod);
  timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  int error = EINVAL;
  if (seconds) {
    times[1].tv_sec = static_cast<time_t>(*seconds);
    error = fileSystem.SetTimes(path, times);
  }
  if (error != 0) throw SystemError<EOSError>(error, "Cannot set the modification date of", target);
}

// Sets the permission bits of `path` to `mode`; errors name `target`.
void SetPermissionBits(FileSystem& fileSystem, const std::string& path, std::int64_t mode,
                       const std::string& target) {
  if (const int error = fileSystem.SetMode(path, static_cast<unsigned>(mode)); error != 0) {
    throw SystemError<EOSError>(error, "Cannot set the mode of", target);
  }
}


// Reads up to data.size() bytes from the start of `stream` in blocks, and
// shortens `data` to what the file held.
void ReadWhole(TStream& stream, TBytes& data, const std::stop_token& stop) {
  const auto wanted = static_cast<std::int64_t>(data.size());
  std::int64_t done = 0;
  while (done < wanted) {
    if (stop.stop_requested()) throw EOperationStopped(std::string(kOperationStoppedText));
    const std::int64_t block = std::min(wanted - done, kFetchBlockSize);
    const std::int64_t read = stream.Read(data.data() + done, block);
    done += read;
    if (read < block) break;
  }
  data.resize(static_cast<std::size_t>(done));
}

}  // namespace

void CheckPermissionBits(std::int64_t mode, const std::string& name) {
  if (mode >= 0 && mode <= kMaxPermissionBits) return;
  char octal[32];
  std::snprintf(octal, sizeof octal, "%s0%llo", mode < 0 ? "-" : "",
                static_cast<unsigned long long>(mode < 0 ? -(mode + 1) + 1ULL : mode));
  throw EOperationRefused(std::string("Invalid mode ") + octal + " for " + name +
                          ": only the permission bits 0 to 0777 may be set");
}

// ---------------------------------------------------------------- store

std::vector<std::exception_ptr> FileService::PutFiles(std::span<const TPutFileItem> files,
                                                      bool makeFolders) {
  CheckBatchFileCount(files.size());
  CheckWritable();
  std::vector<std::exception_ptr> outcomes(files.size());
  // The entries that passed their checks, and their hidden files.
  std::vector<std::size_t> passed;
  std::vector<std::string> temporaries;
  const std::string tag = CallTag();
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      if (files[i].Unreadable) std::rethrow_exception(files[i].Unreadable);
      CheckPathText(files[i].Filename);
      if (files[i].Mode) CheckPermissionBits(*files[i].Mode, files[i].Name);
      CheckDigest(files[i]);
      passed.push_back(i);
      temporaries.push_back(TemporaryNameFor(files[i].Filename, tag, i));
    } catch (const std::exception&) {
      outcomes[i] = std::current_exception();
    }
  }
  if (passed.empty()) return outcomes;
  const ListedTemporaries listed(*safeFiles_, temporaries);
  std::unordered_set<std::string> madeFolders;
  for (std::size_t k = 0; k < passed.size(); ++k) {
    try {
      if (stop_.stop_requested()) throw EOperationStopped(std::string(kOperationStoppedText));
      PutFile(files[passed[k]], temporaries[k], makeFolders, madeFolders);
    } catch (const std::exception&) {
      outcomes[passed[k]] = std::current_exception();
    }
  }
  return outcomes;
}

void FileService::PutFile(const TPutFileItem& file, const std::string& temporary, bool makeFolders,
                          std::unordered_set<std::string>& madeFolders) {
  if (makeFolders) {
    const std::string folder = FolderPartOf(file.Filename);
    if (!folder.empty() && !madeFolders.contains(folder)) {
      try {
        MakeDir(folder, 0, 0, 0);
      } catch (const EAccessDenied&) {
        throw OutsideServedFolders(file.Filename);
      }
      madeFolders.insert(folder);
    }
  }
  // A file whose mode is the one a new file gets anyway is born with it
  // (checked on the file made); any other is made for its owner only and
  // given its mode before the rename.
  const bool bornWithMode = file.Mode && fileSystem_.NewFileMode() == static_cast<unsigned>(*file.Mode);
  struct stat born {};
  std::unique_ptr<TStream> stream =
      CreateTemporary(fileSystem_, temporary, file.Filename, file.Mode && !bornWithMode, born);
  CreatedTemporary created(fileSystem_, temporary);
  stream->Write(file.Data.data(), static_cast<std::int64_t>(file.Data.size()));
  stream.reset();
  SetModificationTime(fileSystem_, temporary, file.Mod, file.Filename);
  if (file.Mode && (born.st_mode & 07777) != static_cast<unsigned>(*file.Mode)) {
    SetPermissionBits(fileSystem_, temporary, *file.Mode, file.Filename);
  }
  if (const int error = fileSystem_.Rename(temporary, file.Filename); error != 0) {
    throw SystemError<EFCreateError>(error, "Cannot create file", file.Filename);
  }
  created.Keep();
}

// ---------------------------------------------------------------- read

std::vector<FetchedFile> FileService::GetFiles(std::span<const TGetFileItem> files,
                                               std::int64_t maxBytes) {
  CheckBatchFileCount(files.size());
  const std::int64_t limit =
      maxBytes <= 0 || maxBytes > kMaxBatchAnswerBytes ? kMaxBatchAnswerBytes : maxBytes;
  std::vector<FetchedFile> answer;
  std::int64_t held = 0;
  for (const TGetFileItem& file : files) {
    if (stop_.stop_requested()) throw EOperationStopped(std::string(kOperationStoppedText));
    FetchedFile fetched;
    try {
      std::optional<FetchedFile> read = GetFile(file, limit, held);
      if (!read) break;
      fetched = std::move(*read);
      held += static_cast<std::int64_t>(fetched.Data.size());
    } catch (const EOperationStopped&) {
      throw;
    } catch (const std::exception&) {
      fetched = FetchedFile{};
      fetched.Error = std::current_exception();
    }
    answer.push_back(std::move(fetched));
  }
  return answer;
}

std::optional<FetchedFile> FileService::GetFile(const TGetFileItem& file, std::int64_t limit,
                                                std::int64_t held) {
  if (file.Unreadable) std::rethrow_exception(file.Unreadable);
  CheckPathText(file.Filename);
  struct stat status {};
  const std::unique_ptr<TStream> stream = OpenRegularToRead(fileSystem_, file.Filename, file.Name, status);
  const std::int64_t size = status.st_size;
  if (size > limit) {
    throw EOperationRefused(file.Name + " is larger than one answer may hold (" +
                            std::to_string(limit) + " bytes); use download");
  }
  if (held + size > limit) return std::nullopt;
  MemoryBudget::Reservation reservation;
  if (memoryBudget_ != nullptr && size > 0) {
    reservation = memoryBudget_->Acquire(static_cast<std::size_t>(size));
  }
  FetchedFile fetched;
  fetched.Data.resize(static_cast<std::size_t>(size));
  ReadWhole(*stream, fetched.Data, stop_.get_token());
  if (reservation.Size() > 0) KeepForAnswer(std::move(reservation));
  fetched.Mod = FileTimeToDateTime(status.st_mtim);
  fetched.Mode = status.st_mode & 07777;
  fetched.Hash = AsciiLowerCase(HashBytes(EDigestAlgorithm::SHA256, fetched.Data));
  return fetched;
}

// ---------------------------------------------------------------- permission bits

std::vector<std::exception_ptr> FileService::SetModes(std::span<const TSetModeItem> files) {
  CheckBatchFileCount(files.size());
  CheckWritable();
  std::vector<std::exception_ptr> outcomes(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      if (stop_.stop_requested()) throw EOperationStopped(std::string(kOperationStoppedText));
      SetMode(files[i]);
    } catch (const std::exception&) {
      outcomes[i] = std::current_exception();
    }
  }
  return outcomes;
}

void FileService::SetMode(const TSetModeItem& file) {
  if (file.Unreadable) std::rethrow_exception(file.Unreadable);
  CheckPathText(file.Filename);
  CheckPermissionBits(file.Mode, file.Name);
  const struct stat status = CheckPathStatus(fileSystem_, file.Filename, EPathCheck::Entry);
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    throw EOperationRefused("Not a regular file or folder: " + file.Name);
  }
  SetPermissionBits(fileSystem_, file.Filename, file.Mode, file.Filename);
}

}  // namespace flk
