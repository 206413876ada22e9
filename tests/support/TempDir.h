#pragma once
// A temporary folder for one test, removed with everything in it when the
// object goes out of scope.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace flk::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // path() / name as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, replacing the file.
void WriteFile(const std::string& path, const std::string& content);
// WriteFile, then gives the file the modification and access time
// `modified` (seconds since 1970).
void WriteFileDated(const std::string& path, const std::string& content, std::time_t modified);
// WriteFile, then gives the file the permission bits `mode`.
void WriteFileWithMode(const std::string& path, const std::string& content, std::uint32_t mode);
// The whole content of `path`; fails the calling test when it cannot be read.
std::string ReadFile(const std::string& path);
// The modification time of `path` in whole seconds; fails the calling test
// when it has none.
std::time_t ModifiedTime(const std::string& path);
// The permission bits (07777) of `path`, links followed; fails the calling
// test when it has none.
std::uint32_t PermissionBits(const std::string& path);
// "0750", for messages.
std::string Octal(std::uint32_t mode);

}  // namespace flk::test
