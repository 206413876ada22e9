// The "list" operation on temporary folder trees; the stat tool is the
// oracle for sizes and times.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/Text.h"
#include "config/FLKDCommon.h"
#include "files/AppSrvFunctions.h"
#include "hashing/HashingAlg.h"
#include "rpc/RpcValue.h"
#include "support/FileServiceFixture.h"
#include "support/Process.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;
using Kind = RpcValue::Kind;

// The records of a listing by name.
std::map<std::string, RpcRecord> ByName(const RpcValue& listing) {
  std::map<std::string, RpcRecord> records;
  for (const RpcValue& item : listing.asArray()) {
    records.emplace(item.asRecord().get("name").asString(), item.asRecord());
  }
  return records;
}

class ListingTest : public ::testing::Test {
 protected:
  RpcValue List(const std::string& path) {
    RpcValue result;
    env_.functions().List(path, 0, result);
    return result;
  }

  test::ServiceEnvironment env_;
};

// name, size, attr, mod, link of every entry: the parts of a listing that do
// not change when the folder is read again.
std::string StableFields(const RpcValue& listing) {
  std::map<std::string, std::string> lines;
  for (const auto& [name, record] : ByName(listing)) {
    std::ostringstream line;
    line << record.get("size").asLargeInt() << ' ' << record.get("attr").asLargeInt() << ' '
         << record.get("mod").asDateTime() << ' ' << record.get("link").asString();
    lines[name] = line.str();
  }
  std::string text;
  for (const auto& [name, line] : lines) text += name + ": " + line + "\n";
  return text;
}

TEST_F(ListingTest, EntriesOfAFolder) {
  test::TempDir dir;
  const auto f = [&dir](const std::string& name) { return dir.file(name); };
  test::WriteFile(f("plain"), "0123456789");
  fs::create_directory(f("sub"));
  test::WriteFile(f(".hidden"), "");
  test::WriteFile(f(".ab"), "");
  test::WriteFile(f("a:b "), "");
  fs::create_symlink("plain", f("filelink"));
  fs::create_symlink(f("sub"), f("dirlink"));
  fs::create_symlink("missing", f("dangling"));

  struct Expected {
    std::string local;    // the entry's local name
    std::string name;     // as listed
    std::int64_t attr;
    std::string link;
    bool isLink;
    bool targetExists;
  };
  const Expected expected[] = {
      {".", ".", 16, "", false, true},
      {"..", "..", 16, "", false, true},
      {"plain", "plain", 0, "", false, true},
      {"sub", "sub", 16, "", false, true},
      {".hidden", ".hidden", 2, "", false, true},
      {".ab", ".ab", 0, "", false, true},
      {"a:b ", "a%3Ab%20", 0, "", false, true},
      {"filelink", "filelink", 0x20000, "plain", true, true},
      {"dirlink", "dirlink", 0x20000 + 16, f("sub"), true, true},
      // A write test on a dangling link fails, so it is read-only too.
      {"dangling", "dangling", 0x20000 + 1, "", true, false},
  };

  const RpcValue listing = List(dir.path().string());
  ASSERT_TRUE(listing.isType(Kind::Array)) << listing.typeName() << " " << listing.asException();
  const auto records = ByName(listing);
  EXPECT_EQ(records.size(), std::size(expected));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.local);
    ASSERT_TRUE(records.count(e.name));
    const RpcRecord& record = records.at(e.name);

    const std::vector<std::pair<std::string, Kind>> fields = {
        {"name", Kind::WideString}, {"size", Kind::LargeInt},    {"attr", Kind::LargeInt},
        {"mod", Kind::DateTime},    {"create", Kind::DateTime}, {"access", Kind::DateTime},
        {"link", Kind::WideString}};
    ASSERT_EQ(record.count(), fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(record.nameAt(i), fields[i].first);
      EXPECT_EQ(record.valueAt(i).kind(), fields[i].second) << fields[i].first;
    }

    const test::StatToolResult own = test::RunStatTool(f(e.local), false);
    EXPECT_EQ(record.get("size").asLargeInt(), own.size);
    EXPECT_EQ(record.get("attr").asLargeInt(), e.attr);
    EXPECT_EQ(record.get("mod").asDateTime(), test::DayNumberOf(own.mod));
    EXPECT_EQ(record.get("link").asString(), e.link);
    if (e.targetExists) {
      const test::StatToolResult followed = test::RunStatTool(f(e.local), true);
      EXPECT_EQ(record.get("create").asDateTime(), test::DayNumberOf(followed.change));
      EXPECT_EQ(record.get("access").asDateTime(), test::DayNumberOf(followed.access));
    } else {
      EXPECT_EQ(record.get("create").asDateTime(), 1.0);
      EXPECT_EQ(record.get("access").asDateTime(), 1.0);
    }
  }
}

// A name whose bytes are not UTF-8 (66 E9 6F) is listed in its escaped
// form, which is UTF-8, and a client reaches the file by the listed form:
// digest, download and delete.
TEST_F(ListingTest, NameThatIsNotUtf8IsListedAndReachedByItsListedForm) {
  test::TempDir dir;
  const std::string local = dir.file("f\xE9o");
  test::WriteFile(local, "content");

  const std::map<std::string, RpcRecord> entries = ByName(List(dir.path().string()));
  ASSERT_EQ(entries.count("f|E9o"), 1u);
  for (const auto& [name, record] : entries) EXPECT_TRUE(IsValidUtf8(name)) << name;

  const std::string clientPath = EncodeRemoteFileName(dir.path().string()) + "\\f|E9o";
  const std::string path = DecodeRemoteFileName(clientPath);
  EXPECT_EQ(path, local);
  TAppSrvFunctions& functions = env_.functions();
  RpcValue digest;
  functions.Hash(path, EHM_MD5, digest);
  EXPECT_EQ(digest.asString(), HashBytesWith(EHM_MD5, TBytes{'c', 'o', 'n', 't', 'e', 'n', 't'}));
  RpcValue part;
  functions.Download(path, 1, 100, EHM_None, ESC_Never, "user", 0, true, part);
  const TBytes& data = part.asRecord().get("data").asByteArray();
  EXPECT_EQ(std::string(data.begin(), data.end()), "content");
  RpcValue deleted;
  functions.Delete(path, deleted);
  EXPECT_TRUE(deleted.isNull());
  EXPECT_FALSE(fs::exists(local));
}

TEST_F(ListingTest, EmptyFolderListsItsTwoDotEntries) {
  test::TempDir dir;
  fs::create_directory(dir.file("empty"));
  const RpcValue listing = List(dir.file("empty"));
  ASSERT_TRUE(listing.isType(Kind::Array));
  const auto records = ByName(listing);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at(".").get("attr").asLargeInt(), 16);
  EXPECT_EQ(records.at("..").get("attr").asLargeInt(), 16);
}

TEST_F(ListingTest, PathForms) {
  test::TempDir dir;
  test::WriteFile(dir.file("file"), "x");
  fs::create_directory(dir.file("folder"));
  test::WriteFile(dir.file("folder/inner"), "abc");
  fs::create_symlink(dir.file("folder"), dir.file("folderlink"));
  fs::create_symlink(dir.file("missing"), dir.file("dangling"));
  fs::create_symlink(dir.file("loop"), dir.file("loop"));

  // Anything but an existing folder is answered with the integer 1.
  for (const std::string& path :
       {dir.file("file"), dir.file("missing"), dir.file("dangling"), dir.file("loop"),
        std::string(), dir.file("folder") + std::string(1, '\0') + "x",
        dir.file(std::string(5000, 'a'))}) {
    const RpcValue result = List(path);
    EXPECT_EQ(result, RpcValue::Integer(1)) << path.substr(0, 100);
  }

  // With or without the trailing "/", and through a link: the same entries.
  List(dir.file("folder"));  // the first read may update the folder's access time
  const std::string plain = StableFields(List(dir.file("folder")));
  EXPECT_NE(plain.find("inner: 3 0 "), std::string::npos) << plain;
  EXPECT_EQ(StableFields(List(dir.file("folder") + "/")), plain);
  EXPECT_EQ(StableFields(List(dir.file("folderlink"))), plain);

  // ListEx ignores its extra parameters.
  TAppSrvFunctions& service = env_.functions();
  RpcValue viaList, viaListEx;
  service.List(dir.file("folder"), 0, viaList);
  service.ListEx(dir.file("folder"), 7, ESC_Always, "someone", viaListEx);
  EXPECT_EQ(viaListEx, viaList);
}

// Times are the file system's seconds as UTC day numbers: the two instants
// that both read 02:30 local time when daylight-saving time ends in Berlin
// stay one hour apart.
TEST_F(ListingTest, TimesAreUtcAcrossTheRepeatedHour) {
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();

  test::TempDir dir;
  const std::int64_t summer = 1'698'539'400;  // 2023-10-29 00:30:00 UTC, 02:30 CEST
  const std::int64_t winter = summer + 3600;  // 01:30 UTC, 02:30 CET
  for (const auto& [name, seconds] : {std::pair{"summer", summer}, std::pair{"winter", winter}}) {
    test::WriteFile(dir.file(name), "");
    const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
  }
  const auto records = ByName(List(dir.path().string()));
  EXPECT_EQ(records.at("summer").get("mod").asDateTime(), test::DayNumberOf(summer));
  EXPECT_EQ(records.at("winter").get("mod").asDateTime(), test::DayNumberOf(winter));
  EXPECT_EQ(records.at("winter").get("access").asDateTime(), test::DayNumberOf(winter));

  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A folder that the service's user may not read: the error value with code
// 13, and no descriptor left open by the failed listings.
TEST_F(ListingTest, UnreadableFolder) {
  const auto nobody = test::NobodyUser();
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directory(dir.file("locked"));
  fs::permissions(dir.file("locked"), fs::perms::owner_all);
  test::WriteFile(dir.file("locked/secret"), "x");

  const test::ChildResult child = test::RunAsUser(*nobody, [&] {
    const std::size_t before = OpenDescriptors();
    std::string texts;
    for (int i = 0; i < 20; ++i) texts = List(dir.file("locked")).asException();
    texts += "|" + List(dir.file("locked/")).asException();
    return texts + "|" + std::to_string(OpenDescriptors() - before);
  });
  const std::string text = "Scan failed on [" + dir.file("locked") + "/] with error code 13";
  EXPECT_EQ(child.exitStatus, 0);
  EXPECT_EQ(child.output, text + "|" + text + "|0");
}

// The read-only bit follows what the listing user may write, not the
// permission bits alone.
TEST_F(ListingTest, ReadOnlyBitIsTheUsersWriteAccess) {
  const auto nobody = test::NobodyUser();
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directory(dir.file("folder"));
  fs::permissions(dir.file("folder"), fs::perms(0755));
  struct Case {
    const char* name;
    unsigned mode;
    bool nobodysGroup;
    std::int64_t attrAsNobody;
  };
  const Case cases[] = {
      {"owners", 0644, false, 1},
      {"everyones", 0666, false, 0},
      // Writable by others, but nobody is in the file's group, which may not.
      {"othersonly", 0602, true, 1},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("folder/" + std::string(c.name));
    test::WriteFile(path, "x");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.nobodysGroup) {
      ASSERT_EQ(::chown(path.c_str(), 0, ::getpwuid(*nobody)->pw_gid), 0);
    }
  }

  const test::ChildResult child = test::RunAsUser(*nobody, [&] {
    std::string text;
    for (const auto& [name, record] : ByName(List(dir.file("folder")))) {
      text += name + "=" + std::to_string(record.get("attr").asLargeInt()) + " ";
    }
    return text;
  });
  ASSERT_EQ(child.exitStatus, 0) << child.output;
  std::map<std::string, std::int64_t> expected = {{".", 17}, {"..", 17}};  // root's folders
  for (const Case& c : cases) expected[c.name] = c.attrAsNobody;
  std::string expectedText;
  for (const auto& [name, attr] : expected) expectedText += name + "=" + std::to_string(attr) + " ";
  EXPECT_EQ(child.output, expectedText);

  // The service's own user here, root, may write all of them.
  for (const auto& [name, record] : ByName(List(dir.file("folder")))) {
    EXPECT_EQ(record.get("attr").asLargeInt() & 1, 0) << name;
  }
}

}  // namespace
}  // namespace flk
