/*
 * Creates and removes per-test temporary folders, plus file helpers that report failures with
 * ADD_FAILURE. That marks the calling test failed but lets it go on, so the readers still return a
 * value.
 */
#include "support/TempDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace flk::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "flk-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made unreadable or unwritable are opened up first.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are not opened up, so permissions outside the folder stay untouched.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void WriteFileDated(const std::string& path, const std::string& content, std::time_t modified) {
  WriteFile(path, content);
  // Both the access and the modification time are set to `modified`.
  const timespec times[2] = {{modified, 0}, {modified, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ADD_FAILURE() << "cannot date " << path;
}

void WriteFileWithMode(const std::string& path, const std::string& content, std::uint32_t mode) {
  WriteFile(path, content);
  std::error_code error;
  // The bits replace the file's whole permission set rather than being added to it.
  std::filesystem::permissions(path, std::filesystem::perms(mode), error);
  if (error) ADD_FAILURE() << "cannot set the mode of " << path << ": " << error.message();
}

std::time_t ModifiedTime(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) ADD_FAILURE() << "cannot read the status of " << path;
  // When stat fails the zeroed struct gives 0.
  return status.st_mtime;
}

std::uint32_t PermissionBits(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) ADD_FAILURE() << "cannot read the status of " << path;
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits.
  return status.st_mode & 07777;
}

std::string Octal(std::uint32_t mode) {
  char text[16];
  // For example, 0750 gives "0750", and 0 gives "00".
  std::snprintf(text, sizeof text, "0%o", mode);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace flk::test
