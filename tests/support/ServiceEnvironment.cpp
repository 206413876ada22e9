/*
 * Wires one test's file service together: its settings, its safe-files list and its hasher all
 * share one file system.
 */
#include "support/ServiceEnvironment.h"

#include <utility>

namespace flk::test {

ServiceEnvironment::ServiceEnvironment(FileSystem* fileSystem)
    : ServiceEnvironment(fileSystem, nullptr, true) {}

ServiceEnvironment::ServiceEnvironment(FileSystem* fileSystem, std::shared_ptr<TAsyncHasher> hasher)
    : ServiceEnvironment(fileSystem, std::move(hasher), false) {}

// Members are initialised in declaration order. settingsDir_ exists before settings_ takes its
// path, and posix_ before fileSystem_ may refer to it. With digestingHasher the `hasher` argument
// is ignored.
ServiceEnvironment::ServiceEnvironment(FileSystem* fileSystem, std::shared_ptr<TAsyncHasher> hasher,
                                       bool digestingHasher)
    : fileSystem_(fileSystem != nullptr ? *fileSystem : posix_),
      settings_(settingsDir_.path().string() + "/"),
      safeFiles_(std::make_shared<TSafeFilesList>(fileSystem_)),
      hasher_(digestingHasher
                  ? std::make_shared<TAsyncHasher>(
                        [this](const std::string& file, EHashMethod method, std::stop_token stop) {
                          // The lambda uses fileSystem_ through `this`, which is already bound by
                          // the time the hasher can call it.
                          return HashWholeFile(fileSystem_, file, method, std::move(stop));
                        })
                  : std::move(hasher)),
      service_(std::make_shared<FileService>(FileServiceEnvironment{fileSystem_, settings_, safeFiles_, hasher_})),
      functions_(service_) {}

}  // namespace flk::test
