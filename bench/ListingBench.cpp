// Lists one folder the way the "list" operation does (the listing read
// through the file service and written as the remote function's result)
// and prints the number of entries and the seconds the listing took.
// Usage: flk_listing_bench FOLDER
// bench/run-listing-bench drives it against `ls -lU`.

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "config/ServiceSettings.h"
#include "files/AppSrvFunctions.h"
#include "files/FileService.h"
#include "files/PosixFileSystem.h"
#include "files/SafeFilesList.h"
#include "rpc/RpcValue.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  try {
    // The settings folder is the program's own; a listing never reads it.
    flk::PosixFileSystem disk;
    flk::SettingsStore settings(flk::SettingsFolderOf(argv[0]));
    flk::TAppSrvFunctions functions(std::make_shared<flk::FileService>(flk::FileServiceEnvironment{
        disk, settings, std::make_shared<flk::TSafeFilesList>(disk), nullptr}));
    const auto start = std::chrono::steady_clock::now();
    flk::RpcValue listing;
    functions.List(argv[1], 0, listing);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!listing.isType(flk::RpcValue::Kind::Array)) {
      std::fprintf(stderr, "%s is no readable folder (%s)\n", argv[1],
                   listing.asException().c_str());
      return 1;
    }
    std::printf("%zu %.6f\n", listing.asArray().count(), elapsed.count());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
