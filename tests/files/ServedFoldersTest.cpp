// The served folders: what lies beneath them is served as usual, links
// and ".." that lead elsewhere are refused with "Access denied" and touch
// nothing there, also while another thread keeps swapping a folder for a
// link that leads outside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/FileSystem.h"
#include "files/PosixFileSystem.h"
#include "files/ServedFolders.h"
#include "rpc/RpcValue.h"
#include "support/FileServiceFixture.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;
using Kind = RpcValue::Kind;

constexpr char kSecret[] = "SECRET";
constexpr std::string_view kDenied = "Access denied: \"";

// Every entry beneath `folder` (links not followed) with its content (a
// file), its link text (a link) or "/" (a folder), and the file times.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    std::string value = "/";
    if (entry.is_symlink()) {
      value = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      struct stat status {};
      ::stat(entry.path().c_str(), &status);
      value = test::ReadFile(entry.path()) + " @" + std::to_string(status.st_mtime);
    }
    entries[entry.path().string()] = value;
  }
  return entries;
}

// What a remote function answered, as text: "raised: <message>" for an
// error it raised, the error value's text, the failed steps' messages of a
// result record, or "ok".
std::string Answer(const std::function<void(RpcValue&)>& call) {
  RpcValue result;
  try {
    call(result);
  } catch (const Exception& e) {
    return "raised: " + e.message();
  }
  if (result.isType(Kind::Exception)) return result.asException();
  if (result.isType(Kind::Record) && result.record().contains("errors")) {
    TIOResultDetails details;
    details.MoveFromRtcRecord(result.record());
    return details.ErrorsMask == 0 ? "ok" : details.RenameError + details.DateModifiedError;
  }
  return "ok";
}

// A served folder and, beside it, one outside it:
//   base/served/            the root
//     inner/file.txt        "inside"
//     out -> base/outside   a folder link that leads outside
//     outfile -> base/outside/secret
//     abs -> <absolute path of inner/file.txt>
//   base/served-not/file    a sibling whose name starts with the root's
//   base/outside/secret     "SECRET"
class ServedFoldersTest : public ::testing::Test {
 protected:
  ServedFoldersTest() {
    fs::create_directories(served("inner"));
    fs::create_directories(base_.file("served-not"));
    fs::create_directories(base_.file("outside"));
    test::WriteFile(served("inner/file.txt"), "inside");
    test::WriteFile(base_.file("served-not/file"), kSecret);
    test::WriteFile(outside("secret"), kSecret);
    fs::create_directory_symlink(base_.file("outside"), served("out"));
    fs::create_symlink(outside("secret"), served("outfile"));
    fs::create_symlink(served("inner/file.txt"), served("abs"));
    env_ = std::make_unique<test::StartOptionsService>(std::vector<std::string>{base_.file("served")}, false);
  }

  std::string served(const std::string& name) const { return base_.file("served/" + name); }
  std::string outside(const std::string& name) const { return base_.file("outside/" + name); }

  test::TempDir base_;
  std::unique_ptr<test::StartOptionsService> env_;  // made once the folders exist
  TAppSrvFunctions& remote() { return env_->functions(); }
};

TEST_F(ServedFoldersTest, EscapesAreRefusedAndPathsWithinAreServed) {
  struct Case {
    const char* name;
    std::function<void(RpcValue&)> call;
    std::string answer;  // "denied": starts with "Access denied: \"<path>"
  };
  const TDateTime someDay = 45000.0;
  const auto download = [this](const std::string& path) {
    return [this, path](RpcValue& r) { remote().Download(path, 1, 0, EHM_None, ESC_Never, "", 0, true, r); };
  };
  const Case cases[] = {
      {"read through a folder link to outside", download(served("out/secret")), "denied"},
      {"read a file link to outside", download(served("outfile")), "denied"},
      {"'..' out of the root", download(served("inner/../../outside/secret")), "denied"},
      {"a sibling that shares the root's name", download(base_.file("served-not/file")), "denied"},
      {"an absolute link to a place within", download(served("abs")), "ok"},
      {"'..' that stays within", download(served("inner/../abs")), "ok"},
      {"dates through a link", [&](RpcValue& r) { remote().GetDates(served("out/secret"), r); }, "denied"},
      {"exists outside", [&](RpcValue& r) { remote().FileExists(outside("secret"), r); }, "denied"},
      {"missing outside", [&](RpcValue& r) { remote().FileExists(outside("missing"), r); }, "denied"},
      {"missing within", [&](RpcValue& r) { remote().FileExists(served("missing"), r); }, "ok"},
      {"list a folder link to outside", [&](RpcValue& r) { remote().List(served("out"), 0, r); }, "denied"},
      {"list above the root", [&](RpcValue& r) { remote().List(base_.path().string(), 0, r); }, "denied"},
      {"hash through a link", [&](RpcValue& r) { remote().Hash(served("out/secret"), EHM_MD5, r); }, "denied"},
      {"rename out of the root",
       [&](RpcValue& r) { remote().Rename(served("inner/file.txt"), outside("moved"), r); }, "denied"},
      {"rename into the root", [&](RpcValue& r) { remote().Rename(outside("secret"), served("stolen"), r); },
       "denied"},
      {"move a folder out", [&](RpcValue& r) { remote().MoveDir(served("inner"), served("out/inner"), r); },
       "denied"},
      {"move a folder in", [&](RpcValue& r) { remote().MoveDir(base_.file("outside"), served("o2"), r); },
       "denied"},
      {"create a folder in a link to outside",
       [&](RpcValue& r) { remote().MakeDir(served("out/new/deeper"), 0, 0, 0, 0, "", 0, r); }, "denied"},
      {"create a file in a link to outside",
       [&](RpcValue& r) { remote().UploadStart(served("out/new.txt"), false, EDM_None, "", "", ESC_Never, 0, r); },
       "denied"},
      {"write through a file link",
       [&](RpcValue& r) { remote().UploadPart(served("outfile"), TBytes{'x'}, 0, "", EHM_None, r); }, "denied"},
      {"set dates through a link",
       [&](RpcValue& r) { remote().SetDates(served("outfile"), someDay, 0, 0, r); }, "denied"},
      {"remove a folder through a link", [&](RpcValue& r) { remote().RmDir(served("out/x"), r); }, "denied"},
      {"marker through a link",
       [&](RpcValue& r) {
         remote().InitRansomDetection(served("out/marker"), "ab", TBytes{'m'}, r);
       },
       "denied"},
      {"create nested folders within",
       [&](RpcValue& r) { remote().MakeDir(served("inner/a/b"), 0, 0, 0, 0, "", 0, r); }, "ok"},
      {"rename within", [&](RpcValue& r) { remote().Rename(served("abs"), served("abs2"), r); }, "ok"},
  };
  const auto before = Snapshot(base_.file("outside"));
  const auto siblingBefore = Snapshot(base_.file("served-not"));
  for (const Case& c : cases) {
    const std::string answer = Answer(c.call);
    if (std::string(c.answer) == "denied") {
      const std::size_t at = answer.find(kDenied);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << answer;
      EXPECT_NE(answer.find("\" is outside the served folders"), std::string::npos) << c.name << ": " << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.name;
    }
  }
  EXPECT_EQ(Snapshot(base_.file("outside")), before);
  EXPECT_EQ(Snapshot(base_.file("served-not")), siblingBefore);
  EXPECT_TRUE(fs::is_directory(served("inner/a/b")));
  EXPECT_EQ(test::ReadFile(served("inner/file.txt")), "inside");
}

TEST_F(ServedFoldersTest, RefusalsTakeTheShapeOfEachFunctionsOtherRefusals) {
  RpcValue result;
  remote().Delete(served("out/secret"), result);  // error value, as "Delete failed"
  EXPECT_TRUE(result.isType(Kind::Exception));
  remote().List(served("out"), 0, result);  // error value, as "Scan failed"
  EXPECT_TRUE(result.isType(Kind::Exception));
  try {
    remote().GetAttrs(served("out/secret"), result);  // raised, as "file not found"
    ADD_FAILURE() << "not raised";
  } catch (const EAccessDenied& e) {
    EXPECT_EQ(e.message(), "Access denied: \"" + served("out/secret") + "\" is outside the served folders");
  }
}

TEST_F(ServedFoldersTest, DeletingALinkThatLeadsOutsideRemovesOnlyTheLink) {
  fs::create_directory_symlink(base_.file("outside"), served("outdir"));
  for (const char* link : {"outfile", "outdir"}) {
    RpcValue result;
    remote().Delete(served(link), result);
    EXPECT_TRUE(result.isNull()) << link;
    EXPECT_FALSE(fs::exists(fs::symlink_status(served(link)))) << link;
  }
  EXPECT_EQ(test::ReadFile(outside("secret")), kSecret);
}

TEST_F(ServedFoldersTest, TheRootItselfIsServedButNotRemoved) {
  RpcValue result;
  remote().DirExists(base_.file("served"), result);
  EXPECT_TRUE(result.asBoolean());
  remote().List(base_.file("served"), 0, result);
  EXPECT_TRUE(result.isType(Kind::Array));
  fs::remove_all(served("inner"));
  for (const auto& entry : fs::directory_iterator(base_.file("served"))) fs::remove(entry.path());
  remote().RmDir(base_.file("served"), result);
  EXPECT_NE(Answer([&](RpcValue& r) { remote().RmDir(base_.file("served"), r); }).find(kDenied), std::string::npos);
  EXPECT_TRUE(fs::is_directory(base_.file("served")));
}

TEST_F(ServedFoldersTest, AListingShowsALinkThatLeadsOutsideAsDangling) {
  std::map<std::string, std::int64_t> attrs;
  std::map<std::string, std::string> links;
  ASSERT_TRUE(env_->service().List(base_.file("served"), [&](ListingEntry&& entry) {
    attrs[entry.Name] = entry.Attr;
    links[entry.Name] = entry.Link;
  }));
  EXPECT_EQ(links["out"], "");
  EXPECT_EQ(links["outfile"], "");
  EXPECT_EQ(attrs["out"] & 0x10, 0);  // not shown as a folder
  EXPECT_EQ(links["abs"], served("inner/file.txt"));
}

TEST_F(ServedFoldersTest, TheMarkerIsStoredAndClearedOnlyWithin) {
  const std::string md5OfM = "6f8f57715090da2632453988d9a1501b";
  RpcValue result;
  remote().InitRansomDetection(served("marker"), md5OfM, TBytes{'m'}, result);
  EXPECT_TRUE(result.isNull()) << result.asException();
  EXPECT_EQ(test::ReadFile(served("marker")), "m");
  // A marker recorded outside (by an earlier run without roots) is not
  // read and not removed.
  env_->settings().WriteMarkerSettings(outside("secret"), md5OfM);
  const TRansomDetectionRec state = env_->service().RequestRansomDetectState();
  EXPECT_EQ(state.State, ERS_Error);
  EXPECT_EQ(state.Error.rfind("Access denied: \"", 0), 0u) << state.Error;
  remote().InitRansomDetection("", "", TBytes{}, result);
  EXPECT_TRUE(result.isNull());
  EXPECT_EQ(test::ReadFile(outside("secret")), kSecret);
}

TEST(ServedFolders, PlacesAreComparedInWholeComponents) {
  test::TempDir base;
  fs::create_directories(base.path() / "srv/backup");
  const ServedFolders roots({base.file("srv/backup")});
  const std::string root = ServedFolders::LocationOf(::open(base.file("srv/backup").c_str(), O_PATH)).value_or("");
  ASSERT_FALSE(root.empty());
  const std::string srv = root.substr(0, root.rfind('/'));
  EXPECT_TRUE(roots.Contains(root));
  EXPECT_TRUE(roots.Contains(root + "/a/b"));
  EXPECT_FALSE(roots.Contains(srv + "/b"));
  EXPECT_FALSE(roots.Contains(root + "x"));
  EXPECT_FALSE(roots.Contains(root + "-old/a"));
  EXPECT_FALSE(roots.Contains(srv));
  EXPECT_TRUE(ServedFolders({"/"}).Contains("/etc/shadow"));
  EXPECT_THROW(ServedFolders({base.file("missing")}), Exception);
  test::WriteFile(base.file("file"), "x");
  EXPECT_THROW(ServedFolders({base.file("file")}), Exception);
}

// Another thread keeps exchanging the folder served/swap (which holds "f",
// "g" and nothing else) with a link to outside (whose "f" and "g" hold the
// secret) while calls on served/swap/... run: every call either works
// within or is refused, and nothing outside is ever read or changed.
TEST(ServedFoldersRace, ASwappedLinkNeverLeadsACallOutside) {
  test::TempDir base;
  const std::string root = base.file("served");
  const std::string out = base.file("outside");
  fs::create_directories(root + "/swap");
  fs::create_directories(out);
  test::WriteFile(root + "/swap/f", "inside");
  test::WriteFile(root + "/swap/g", "inside");
  test::WriteFile(out + "/f", kSecret);
  test::WriteFile(out + "/g", kSecret);
  fs::create_directories(out + "/hidden-folder");
  fs::create_directory_symlink(out, root + "/spare");
  const auto before = Snapshot(out);

  PosixFileSystem files({root}, false);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (root + "/swap").c_str(), AT_FDCWD, (root + "/spare").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });

  constexpr int kRounds = 3000;
  int reads = 0;
  int refusals = 0;
  const timespec times[2] = {{1, 0}, {1, 0}};
  for (int round = 0; round < kRounds; ++round) {
    const std::string swap = root + "/swap";
    try {
      char buffer[16] = {};
      const auto file = files.Open(swap + "/f", FileSystem::OpenMode::Read);
      const std::int64_t n = file->Read(buffer, sizeof buffer);
      ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "inside");
      ++reads;
      files.Open(swap + "/new", FileSystem::OpenMode::Create)->Write("w", 1);
      files.Unlink(swap + "/new");
      files.SetTimes(swap + "/g", times);
      files.MakeFolder(swap + "/d");
      files.RemoveFolder(swap + "/d");
      files.Unlink(swap + "/g-gone");
      files.Rename(swap + "/g", swap + "/g2");
      files.Rename(swap + "/g2", swap + "/g");
      files.ListFolder(swap + "/", [](const FolderEntry& entry) {
        ASSERT_NE(std::string(entry.name), "hidden-folder");
      });
      files.ReplaceFile(swap + "/marker", "m", 0644);
    } catch (const EAccessDenied&) {
      ++refusals;
    } catch (const EStreamError&) {
      // A file that was just renamed away; not a concern here.
    }
    if (HasFatalFailure()) break;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(Snapshot(out), before);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_GT(refusals, 0);
}

}  // namespace
}  // namespace flk
