/*
 * Tests SettingsStore, which reads and writes the [FLKD] section of flkd.cfg in a given folder,
 * together with the IniFile parser and the local password digest. Each fixture test gets a fresh
 * temporary folder. Tests either write the file directly and read it through the store, or write
 * through the store and check the raw text and file mode. Cases cover missing and junk files,
 * case-insensitive names, integer formats, what a write keeps, marker and secure-key settings,
 * start options, symbolic links and concurrent writers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "config/IniFile.h"
#include "config/ServiceSettings.h"
#include "support/TempDir.h"

namespace flk {
namespace {

// A store on a fresh temporary folder.
class ServiceSettingsTest : public ::testing::Test {
 protected:
  // This is the same path that a store built on dir_ reads and writes.
  std::string cfg() const { return dir_.file("flkd.cfg"); }
  TFLKDConfigRecord Read() { return Read(store_); }
  // It is static so a test can read through a second store, for example one built on a nested
  // folder.
  static TFLKDConfigRecord Read(SettingsStore& store) {
    TFLKDConfigRecord config;
    store.ReadSettings(config);
    return config;
  }

  test::TempDir dir_;
  // Members are initialized in declaration order, so dir_ exists before the store is built from
  // its path. The folder string ends in "/" because the file name is appended to it directly.
  SettingsStore store_{dir_.path().string() + "/"};
};

TEST_F(ServiceSettingsTest, MissingFileGivesDefaultsAndIsNotCreated) {
  TFLKDConfigRecord config;
  // Fields kept in the file are reset even when the file is missing, so MaxHashCacheSize goes to
  // 0. DeviceID is not read from the file and keeps its value.
  config.MaxHashCacheSize = 77;
  config.DeviceID = "kept";
  store_.ReadSettings(config);
  EXPECT_EQ(config.FLKM_Address, "");
  EXPECT_EQ(config.FLKM_Port, 8100);
  EXPECT_EQ(config.LocalPassword, "");
  EXPECT_EQ(config.FLKD_Port, 8080);
  EXPECT_EQ(config.MaxHashCacheSize, 0);
  EXPECT_EQ(config.DeviceID, "kept");
  // Reading alone must not create the file.
  EXPECT_FALSE(std::filesystem::exists(cfg()));
  EXPECT_EQ(store_.ReadMarkerSettings().MarkerFile, "");
}

TEST_F(ServiceSettingsTest, ReadsNamesWithoutCaseAndIntegersInDecimalOrHex) {
  struct Case {
    std::string_view fileText;
    std::int32_t port;
    std::string host;
  };
  using namespace std::literals;
  // Section and key names match in any case, and blanks around values are trimmed. Hex is accepted
  // with 0x or 0X; for example, 0X2328 is 9000. Values that fail to parse or overflow leave the
  // default, while -5 is taken as written. With a repeated key, the first one wins. Keys before
  // any section or in another section are ignored, as are lines starting with ";" or "#". A last
  // line without a newline still counts.
  const Case cases[] = {
      {"[FLKD]\nFLKD_Port=0x1F90\n", 8080, ""},
      {"[flkd]\nflkd_port = 9000 \nflkm_hostname= mgmt.example \n", 9000, "mgmt.example"},
      {"[FLKD]\r\nFLKD_Port=0X2328\r\nFLKM_Hostname=h\r\n", 9000, "h"},
      {"[FLKD]\nFLKD_Port=abc\n", 8080, ""},
      {"[FLKD]\nFLKD_Port=99999999999\n", 8080, ""},
      {"[FLKD]\nFLKD_Port=-5\n", -5, ""},
      {"[FLKD]\nFLKD_Port=\n", 8080, ""},
      {"[FLKD]\nFLKD_Port=1\nFLKD_Port=2\n", 1, ""},
      {"[Other]\nFLKD_Port=1\n[FLKD]\n", 8080, ""},
      {"FLKD_Port=1\n[FLKD]\n", 8080, ""},
      {"\x00\xff\xfe[FLKD\n=\n[]]]\n[FLKD]\n\x01=\x02\nFLKD_Port=7\x00"sv, 8080, ""},
      {"[FLKD]\n; FLKD_Port=1\n# FLKD_Port=2\nFLKD_Port=3", 3, ""},
  };
  for (const Case& c : cases) {
    // Building from the string_view copies by length, so the embedded NUL bytes of the junk case
    // reach the file.
    test::WriteFile(cfg(), std::string(c.fileText));
    const TFLKDConfigRecord config = Read();
    EXPECT_EQ(config.FLKD_Port, c.port) << c.fileText;
    EXPECT_EQ(config.FLKM_Address, c.host) << c.fileText;
  }
}

TEST_F(ServiceSettingsTest, BinaryJunkReadsAsDefaults) {
  std::string junk;
  // 7919 shares no factor with 256, so these 70000 bytes cycle through every byte value, including
  // newlines, brackets and "=".
  for (int i = 0; i < 70000; ++i) junk.push_back(static_cast<char>((i * 7919) % 256));
  test::WriteFile(cfg(), junk);
  const TFLKDConfigRecord config = Read();
  EXPECT_EQ(config.FLKD_Port, 8080);
  EXPECT_EQ(config.FLKM_Port, 8100);
}

TEST_F(ServiceSettingsTest, NewFileHasKeysInOrderAndMode0600) {
  TFLKDConfigRecord config;
  config.FLKM_Port = 8100;
  config.FLKD_Port = 8080;
  config.LocalPassword = HashLocalPassword("secret");
  EXPECT_TRUE(store_.WriteSettings(config));
  // A new file holds only the [FLKD] section with these four keys, in this order. The record's
  // LocalPassword is written under LocalHash as the digest it already holds.
  EXPECT_EQ(test::ReadFile(cfg()), "[FLKD]\nFLKM_Hostname=\nFLKM_Port=8100\nFLKD_Port=8080\nLocalHash=" +
                                       HashLocalPassword("secret") + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(cfg().c_str(), &st), 0);
  // A new file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ServiceSettingsTest, WriteRulesKeepWhatTheRecordDoesNotSet) {
  test::WriteFile(cfg(),
                  "; settings\n[Other]\nx=1\n\n[FLKD]\nFLKM_Hostname=old\nFLKM_Port=1\nFLKD_Port=2\n"
                  "LocalHash=ABC\nunknown=keep me\n");
  ::chmod(cfg().c_str(), 0640);

  TFLKDConfigRecord config;
  config.FLKM_Port = 0;   // not written
  config.FLKD_Port = -3;  // not written
  store_.WriteSettings(config);  // empty password, no reset: digest kept
  TFLKDConfigRecord read = Read();
  // The hostname is always written, so an empty record value replaces "old".
  EXPECT_EQ(read.FLKM_Address, "");
  EXPECT_EQ(read.FLKM_Port, 1);
  EXPECT_EQ(read.FLKD_Port, 2);
  // The stored digest comes back in LocalPassword.
  EXPECT_EQ(read.LocalPassword, "ABC");

  // Only with this flag does an empty password clear the stored digest.
  config.ResetPasswordToBlank = true;
  store_.WriteSettings(config);
  EXPECT_EQ(Read().LocalPassword, "");

  const std::string text = test::ReadFile(cfg());
  // Comments, other sections, blank lines and unknown keys in [FLKD] all survive in place; only
  // the known keys change.
  EXPECT_EQ(text,
            "; settings\n[Other]\nx=1\n\n[FLKD]\nFLKM_Hostname=\nFLKM_Port=1\nFLKD_Port=2\n"
            "LocalHash=\nunknown=keep me\n");
  struct stat st {};
  ASSERT_EQ(::stat(cfg().c_str(), &st), 0);
  // The existing mode 0640 is kept; it is not reset to 0600.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ServiceSettingsTest, MarkerSettingsRoundTripBesideTheServiceSettings) {
  TFLKDConfigRecord config;
  config.FLKD_Port = 9000;
  store_.WriteSettings(config);
  // Marker settings go into the same file without disturbing the service settings.
  EXPECT_TRUE(store_.WriteMarkerSettings("/srv/marker.bin", "0123ABCD"));
  const TMarkerSettings marker = store_.ReadMarkerSettings();
  EXPECT_EQ(marker.MarkerFile, "/srv/marker.bin");
  EXPECT_EQ(marker.MarkerFileHash, "0123ABCD");
  EXPECT_EQ(Read().FLKD_Port, 9000);
  store_.WriteMarkerSettings("", "");
  EXPECT_EQ(store_.ReadMarkerSettings().MarkerFile, "");
  // Clearing writes an empty MarkerFileHash key rather than removing the key.
  EXPECT_NE(test::ReadFile(cfg()).find("MarkerFileHash=\n"), std::string::npos);
}

TEST_F(ServiceSettingsTest, SecureKeysHaveDefaultsAndAreNeverWritten) {
  TSecureKeys keys = store_.ReadSecureKeys();
  // With no file, built-in defaults apply.
  EXPECT_EQ(keys.SecureKey, "495C275E1EC09D695ABBE8B8A75676BC");
  EXPECT_EQ(keys.FLKM_SecureKey, "oe9e0sfrJNa1uwlqtgfQzuChHz5afAO9");
  EXPECT_EQ(keys.FLKM_ProbePassword, "qzmxwvtp");

  test::WriteFile(cfg(), "[FLKD]\nSecureKey=0123456789ABCDEF0123456789ABCDEF\nFLKM_SecureKey=\n");
  // A default record is written over a file holding only SecureKey and an empty FLKM_SecureKey.
  store_.WriteSettings(TFLKDConfigRecord{});
  keys = store_.ReadSecureKeys();
  EXPECT_EQ(keys.SecureKey, "0123456789ABCDEF0123456789ABCDEF");
  // An empty value counts as unset, so the default comes back.
  EXPECT_EQ(keys.FLKM_SecureKey, "oe9e0sfrJNa1uwlqtgfQzuChHz5afAO9");
  // Writing settings never adds a secure key that the file lacks.
  EXPECT_EQ(test::ReadFile(cfg()).find("FLKM_ProbePassword"), std::string::npos);
}

TEST_F(ServiceSettingsTest, StartOptionsHaveSafeDefaultsAndRefuseWhatWouldWidenTheService) {
  TStartOptions options = store_.ReadStartOptions();
  EXPECT_EQ(options.Level, LogLevel::Info);
  EXPECT_TRUE(options.ServeRoots.empty());
  EXPECT_FALSE(options.ReadOnly);
  EXPECT_TRUE(options.Problems.empty());

  // Blanks around the level are trimmed. ServeRoots splits at ";", trims each piece and drops
  // empty ones, so "/home/a b " keeps its inner blank.
  test::WriteFile(cfg(), "[FLKD]\nLogLevel= Debug \nServeRoots=/srv/backup; ;/home/a b ;\nReadOnly=1\n");
  options = store_.ReadStartOptions();
  EXPECT_EQ(options.Level, LogLevel::Debug);
  EXPECT_EQ(options.ServeRoots, (std::vector<std::string>{"/srv/backup", "/home/a b"}));
  EXPECT_TRUE(options.ReadOnly);

  // A level that is not understood falls back to info and says so.
  test::WriteFile(cfg(), "[FLKD]\nLogLevel=verbose\n");
  options = store_.ReadStartOptions();
  EXPECT_EQ(options.Level, LogLevel::Info);
  ASSERT_EQ(options.Problems.size(), 1u);
  EXPECT_NE(options.Problems[0].find("LogLevel=\"verbose\""), std::string::npos);

  // Where a default would serve more than was asked for, reading refuses.
  const struct {
    const char* file;
    const char* message;
  } refused[] = {
      {"[FLKD]\nServeRoots=/srv;backup\n",
       "Invalid setting ServeRoots=\"backup\": a served folder must be an absolute path"},
      {"[FLKD]\nReadOnly=yes\n", "Invalid setting ReadOnly=\"yes\": use 0 or 1"},
  };
  // Unlike a bad LogLevel, these throw. A relative entry anywhere in ServeRoots, or a ReadOnly
  // value other than "0" or "1", gives an Exception naming the setting and its value; a call that
  // returns instead fails the test.
  for (const auto& c : refused) {
    test::WriteFile(cfg(), c.file);
    try {
      store_.ReadStartOptions();
      ADD_FAILURE() << c.file;
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(ServiceSettingsTest, FolderInPlaceOfTheFileFailsWithTheSettingsMessages) {
  // A folder where the file should be makes every read and write throw a plain Exception with the
  // settings message, and none of them removes the folder.
  std::filesystem::create_directory(cfg());
  TFLKDConfigRecord config;
  const auto message = [](auto&& call) {
    try {
      call();
    } catch (const Exception& error) {
      // className lets the test tell a plain Exception apart from a subclass such as EOSError.
      return std::string(error.what()) + " (" + std::string(error.className()) + ")";
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { store_.ReadSettings(config); }), "Failed to read Ferrolink settings! (Exception)");
  EXPECT_EQ(message([&] { store_.WriteSettings(config); }), "Failed to write Ferrolink settings! (Exception)");
  EXPECT_EQ(message([&] { store_.ReadMarkerSettings(); }),
            "Failed to read Ferrolink ransomware detection settings! (Exception)");
  EXPECT_EQ(message([&] { store_.WriteMarkerSettings("a", "b"); }),
            "Failed to write Ferrolink ransomware detection settings! (Exception)");
  EXPECT_TRUE(std::filesystem::is_directory(cfg()));
}

TEST_F(ServiceSettingsTest, MissingFolderIsCreatedAndAnImpossibleOneRaisesTheSystemError) {
  // The first read creates the whole missing chain of folders.
  SettingsStore nested(dir_.file("a/b") + "/");
  Read(nested);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("a/b")));

  test::WriteFile(dir_.file("plain"), "x");
  // A path through a regular file cannot be created, so the system error reaches the caller as
  // EOSError carrying the system message.
  SettingsStore impossible(dir_.file("plain/sub") + "/");
  try {
    Read(impossible);
    FAIL() << "no error";
  } catch (const EOSError& error) {
    EXPECT_NE(std::string(error.what()).find("Not a directory"), std::string::npos) << error.what();
  }
}

TEST(SettingsFolderOf, FolderComesFromArgumentZero) {
  struct Case {
    const char* argumentZero;
    const char* folder;
  };
  // A bare name gives "/", not the current folder. Otherwise the folder is everything up to and
  // including the last "/".
  for (const Case& c : {Case{"flkd", "/"}, Case{"./bin/flkd", "./bin/"}, Case{"/usr/sbin/flkd", "/usr/sbin/"}}) {
    EXPECT_EQ(SettingsFolderOf(c.argumentZero), c.folder) << c.argumentZero;
  }
  const SettingsStore store(SettingsFolderOf("flkd"));
  EXPECT_EQ(store.SettingsFolder(), "/");
  EXPECT_EQ(store.SettingsFileName(), "/flkd.cfg");
}

TEST_F(ServiceSettingsTest, WriteThroughASymbolicLinkKeepsTheLink) {
  test::TempDir elsewhere;
  test::WriteFile(elsewhere.file("real.cfg"), "[FLKD]\nFLKD_Port=1\n");
  std::filesystem::create_symlink(elsewhere.file("real.cfg"), cfg());
  TFLKDConfigRecord config;
  config.FLKD_Port = 4000;
  // Writing goes through the link to its target instead of replacing the link with a regular file.
  store_.WriteSettings(config);
  EXPECT_TRUE(std::filesystem::is_symlink(cfg()));
  EXPECT_EQ(Read().FLKD_Port, 4000);
}

// An installed flkd's settings file is a link into a folder of its own
// that may not exist yet: the first write creates the file there (and the
// folder), leaves the link in place, and the journals kept beside the
// settings file go to that folder too.
TEST(SettingsStoreLink, AFileNotYetMadeIsWrittenWhereTheLinkLeads) {
  test::TempDir root;
  std::filesystem::create_directory(root.file("program"));
  const std::string link = root.file("program/flkd.cfg");
  // The link target is relative, resolved from the link's own folder to root/etc/ferrolink, which
  // does not exist yet.
  std::filesystem::create_symlink("../etc/ferrolink/flkd.cfg", link);

  SettingsStore store(root.file("program") + "/");
  // canonical resolves any links in the temporary root itself, so the expected path matches the
  // path the store resolved.
  const std::string settingsFolder = std::filesystem::canonical(root.path()).string() + "/etc/ferrolink/";
  EXPECT_EQ(store.SettingsFolder(), settingsFolder);
  EXPECT_EQ(store.SettingsFileName(), settingsFolder + "flkd.cfg");

  TFLKDConfigRecord config;
  config.FLKD_Port = 4000;
  store.WriteSettings(config);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat written {};
  ASSERT_EQ(::stat((settingsFolder + "flkd.cfg").c_str(), &written), 0);
  // The file made through the link gets 0600, the same as any new file.
  EXPECT_EQ(written.st_mode & 07777, 0600u);

  // A second store on the same folder finds the written value through the link.
  SettingsStore again(root.file("program") + "/");
  TFLKDConfigRecord read;
  again.ReadSettings(read);
  EXPECT_EQ(read.FLKD_Port, 4000);
}

TEST_F(ServiceSettingsTest, ConcurrentWritersNeverLoseTheFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each run 50 rounds of settings write, marker write and read, all on one shared
    // store.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        TFLKDConfigRecord config;
        config.FLKD_Port = 1000 + t;
        store_.WriteSettings(config);
        store_.WriteMarkerSettings("m" + std::to_string(t), "h");
        TFLKDConfigRecord read;
        store_.ReadSettings(read);
        // Every read must see a whole file from one of the writers, with a port from 1000 to 1003.
        // A missing or half-written file would give the default instead.
        EXPECT_GE(read.FLKD_Port, 1000);
        EXPECT_LE(read.FLKD_Port, 1003);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store_.ReadMarkerSettings().MarkerFileHash, "h");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++entries;
  // Only flkd.cfg may remain in the folder.
  EXPECT_EQ(entries, 1u) << "temporary files left behind";
}

TEST(HashLocalPassword, DigestsSevenBitUnitsOfTheUtf16Text) {
  // An empty password gives an empty string, not the digest of zero bytes.
  EXPECT_EQ(HashLocalPassword(""), "");
  // MD5 of the ASCII bytes "password".
  EXPECT_EQ(HashLocalPassword("password"), "5F9706BFAF87B74CDA08AE7B830DC6D0");
  // Every unit above 127 becomes "?", so these all digest "a?b" (MD5 of "a?b").
  const std::string expected = HashLocalPassword("a?b");
  EXPECT_EQ(HashLocalPassword("a\xC3\xA9" "b"), expected);
  EXPECT_EQ(HashLocalPassword("a\xE2\x82\xAC" "b"), expected);
  // A character outside the BMP is two UTF-16 units, so two "?".
  EXPECT_EQ(HashLocalPassword("a\xF0\x9F\x98\x80" "b"), HashLocalPassword("a??b"));
  // The digest is always 32 upper-case hexadecimal digits.
  EXPECT_EQ(HashLocalPassword("x").size(), 32u);
  EXPECT_EQ(HashLocalPassword("x").find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(IniFile, WritesIntoTheFirstMatchingSectionAndKeepsTheRest) {
  IniFile ini("top=1\r\n[a]\r\nk=1\r\n\r\n[FLKD]\r\nKey = old\r\n\r\n[b]\r\nz=2");
  ini.Write("flkd", "KEY", "new");
  ini.Write("FLKD", "added", "v");
  ini.Write("c", "x", "y");
  // "Key = old" is rewritten in place as "Key=new", keeping its CRLF, and the section name matches
  // in any case. A new key goes after the section's last key, before its blank line, ending in
  // "\n". A new section goes at the end after a blank line, and an unterminated last line gets a
  // newline.
  EXPECT_EQ(ini.Text(),
            "top=1\r\n[a]\r\nk=1\r\n\r\n[FLKD]\r\nKey=new\r\nadded=v\n\r\n[b]\r\nz=2\n\n[c]\nx=y\n");
  EXPECT_EQ(ini.Read("FLKD", "key"), "new");
  // Keys before any section are read with an empty section name.
  EXPECT_EQ(ini.Read("", "top"), "1");
  // A missing key gives an empty optional, not an empty string.
  EXPECT_FALSE(ini.Read("b", "missing").has_value());
}

}  // namespace
}  // namespace flk
