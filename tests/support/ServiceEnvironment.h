#pragma once
// A file service for one test: a settings store in its own temporary
// folder, a file system (the real one unless the test gives another), a
// safe-files list, a background hasher, the FileService on them and the
// remote functions' façade in front of it.

#include <memory>

#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "files/PosixFileSystem.h"
#include "hashing/HashThread.h"
#include "support/TempDir.h"

namespace flk::test {

class ServiceEnvironment {
 public:
  // `fileSystem` (null: the real one) must outlive the object. The
  // background hasher digests whole files through that file system.
  explicit ServiceEnvironment(FileSystem* fileSystem = nullptr);
  // The same with the background hasher `hasher`; null gives a service
  // without one.
  ServiceEnvironment(FileSystem* fileSystem, std::shared_ptr<TAsyncHasher> hasher);
  ServiceEnvironment(const ServiceEnvironment&) = delete;
  ServiceEnvironment& operator=(const ServiceEnvironment&) = delete;

  SettingsStore& settings() noexcept { return settings_; }
  // The folder of the settings file.
  const TempDir& settingsDir() const noexcept { return settingsDir_; }
  FileSystem& fileSystem() noexcept { return fileSystem_; }
  TSafeFilesList& safeFiles() noexcept { return *safeFiles_; }
  FileService& service() noexcept { return *service_; }
  TAppSrvFunctions& functions() noexcept { return functions_; }

 private:
  ServiceEnvironment(FileSystem* fileSystem, std::shared_ptr<TAsyncHasher> hasher, bool digestingHasher);

  TempDir settingsDir_;
  PosixFileSystem posix_;
  FileSystem& fileSystem_;
  SettingsStore settings_;
  std::shared_ptr<TSafeFilesList> safeFiles_;
  std::shared_ptr<TAsyncHasher> hasher_;
  std::shared_ptr<FileService> service_;
  TAppSrvFunctions functions_;
};

}  // namespace flk::test
