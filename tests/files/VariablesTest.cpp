// Well-known folders and variable tokens, with a temporary home folder and
// folder configuration; the xdg-user-dir tool is the oracle where installed.

#include "files/FLKDVariables.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/Text.h"
#include "files/AppSrvFunctions.h"
#include "rpc/RpcValue.h"
#include "support/FileServiceFixture.h"
#include "support/Process.h"
#include "support/ServiceEnvironment.h"
#include "support/TempDir.h"

namespace flk {
namespace {

namespace fs = std::filesystem;

// Sets (or, for nullopt, unsets) environment variables for the lifetime of
// the object and restores the earlier values afterwards.
class ScopedEnvironment {
 public:
  // Each name's earlier value is saved before it is set, as nullopt when unset, so the destructor
  // can tell "was unset" from "was empty".
  explicit ScopedEnvironment(
      std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The getenv text is copied into a string before Set runs, because a later setenv or
      // unsetenv of that name may invalidate the pointer getenv returned.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  // Restores run in reverse order, so a name listed twice ends at its value from before the
  // object. For example, {{"X","1"},{"X","2"}} saves (X, earlier) then (X, "1"); the reverse walk
  // writes "1" and then the earlier value.
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Set(it->first, it->second);
  }
  // Copies are deleted because each copy would restore the same names again when destroyed.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // nullopt unsets the name, while an empty string sets it to empty text; the TempFolder cases
  // rely on that difference. The overwrite flag 1 replaces any existing value.
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The tests below expect the following from this file: a trailing "\r" is dropped
// ("/home/u/Docs"), an unquoted value is taken as it stands ("/plain/Public"), and a configured
// trailing "/" is kept ("/srv/downloads/").
constexpr char kUserDirs[] =
    "# written by hand\n"
    "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
    "xdg_pictures_dir=\"$home/Pics\"\n"  // names and $HOME in any letter case
    "XDG_VIDEOS_DIR=\n"                  // configured empty
    "XDG_DOWNLOAD_DIR=\"/srv/downloads/\"\n"
    "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\r\n"
    "XDG_DOCUMENTS_DIR=\"$HOME/Second\"\n"  // the first line wins
    "XDG_PUBLICSHARE_DIR=/plain/Public\n";

// A home folder of /home/u and a folder configuration in a temporary
// folder, named by XDG_CONFIG_HOME.
class VariablesTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so config_ exists and XDG_CONFIG_HOME already names
  // it when the file is written.
  VariablesTest() { test::WriteFile(config_.file("user-dirs.dirs"), kUserDirs); }

  test::TempDir config_;
  // Declared after config_ so that config_.path() exists here. Members are destroyed in reverse
  // order, so the variables are restored before the temporary folder goes away.
  ScopedEnvironment environment_{{"HOME", "/home/u"},
                                 {"XDG_CONFIG_HOME", config_.path().string()},
                                 {"USER", "alice"},
                                 {"FLK_DESKTOP", std::nullopt},
                                 {"FLK_MYVIDEO", std::nullopt},
                                 {"flk_variables_test", std::nullopt}};
  // Built after environment_, so anything it reads from the environment at construction sees the
  // test values.
  test::ServiceEnvironment env_;
  TAppSrvFunctions& service_ = env_.functions();
};

TEST(VariableHelpersTest, ReplaceVariable) {
  struct Case {
    std::string text, token, value;
    bool delimiter;
    std::string expected;
  };
  // Tokens match in any letter case ("%t%"). With delimiter true, "/" is added only when the value
  // lacks one: "/v" gives "/v/a", but "/v/" is not doubled. An empty value leaves the token in
  // place.
  const Case cases[] = {
      {"%T%a", "%T%", "/v", true, "/v/a"},
      {"%t%a%T%", "%T%", "/v/", true, "/v/a/v/"},
      {"%T%", "%T%", "v", false, "v"},
      {"abc", "%T%", "v", true, "abc"},
      {"%T%", "%T%", "", true, "%T%"},
      {"%T%%T%", "%T%", "%T%", false, "%T%%T%"},  // replaced text is not scanned again
      {"x%T", "%T%", "v", true, "x%T"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // The text is changed in place, so each case works on its own copy.
    ReplaceVariable(text, c.token, c.value, c.delimiter);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

TEST(VariableHelpersTest, FindPercentNames) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // Scanning runs left to right. Each closing "%" ends a pair, and the next "%" opens a new one.
  // An empty name ("%%") is skipped, and its second "%" opens again. Duplicate names keep their
  // first spelling.
  const Case cases[] = {
      {"", {}},
      {"plain", {}},
      {"100%", {}},
      {"%%%", {}},
      {"%A%", {"A"}},
      {"%A%%B%", {"A", "B"}},
      {"%%A%", {"A"}},           // "%%" opens again at its second "%"
      {"%A%B%C%", {"A", "C"}},   // "B" sits between two pairs
      {"%a%x%A%", {"a"}},        // names count once, whatever their letter case
      {"x%A%y%B", {"A"}},        // an opening "%" without its closing one
      {"%FLK_ENV_HOME%/%HOME%", {"FLK_ENV_HOME", "HOME"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FindPercentNames(c.text), c.names) << c.text;
}

TEST_F(VariablesTest, EvaluateVariables) {
  // These cover a variable set to empty text and a name containing "=", which setenv rejects, so
  // no environment entry can have it.
  ScopedEnvironment more{{"EMPTY_VAR", ""}, {"A=B", std::nullopt}};
  struct Case {
    std::string text, expected;
  };
  // Folder tokens get one trailing "/". The FLK_COMMON_ forms give the same folders as the
  // per-user ones. A folder configured empty, an unset or empty variable, and an unknown name all
  // leave the token as written. "FLK_ENV_" is cut out wherever it sits in the name, and the rest
  // is read from the environment.
  const Case cases[] = {
      {"%FLK_MYMUSIC%Albums", "/home/u/Music/Albums"},
      {"%flk_mymusic%", "/home/u/Music/"},
      {"%FLK_COMMON_MUSIC%", "/home/u/Music/"},
      {"%FLK_MYPICTURES%x", "/home/u/Pics/x"},
      {"%FLK_COMMON_PICTURES%", "/home/u/Pics/"},
      {"%FLK_LOCAL_APPDATA%", "/srv/downloads/"},
      {"%FLK_COMMON_APPDATA%", "/srv/downloads/"},
      {"%FLK_MYVIDEO%", "%FLK_MYVIDEO%"},  // configured empty
      {"%FLK_COMMON_VIDEO%", "%FLK_COMMON_VIDEO%"},
      {"%FLK_VERSION%", "1.7.10"},
      {"%flk_version%-%FLK_VERSION%", "1.7.10-1.7.10"},
      {"%FLK_ENV_HOME%", "/home/u/"},
      {"%HOME%", "/home/u/"},
      {"%flk_env_USER%", "alice/"},
      {"x%USERFLK_ENV_%y", "xalice/y"},  // the first "FLK_ENV_" anywhere in the name
      {"%FLK_DESKTOP%", "%FLK_DESKTOP%"},
      {"%EMPTY_VAR%", "%EMPTY_VAR%"},
      {"%A=B%", "%A=B%"},
      {"%flk_variables_test%", "%flk_variables_test%"},
      {"plain text", "plain text"},
      {"100%", "100%"},
      {"%FLK_VERSION%%FLK_MYMUSIC%%HOME%", "1.7.10/home/u/Music//home/u/"},
  };
  // The last case shows no "/" after the version, and a doubled "/" where Music's added "/" meets
  // HOME's leading one.
  for (const Case& c : cases) EXPECT_EQ(EvaluateVariables(c.text), c.expected) << c.text;

  // Set only after the loop, so the same tokens first show their unset behaviour. The lower-case
  // name resolves here as an ordinary environment variable.
  ScopedEnvironment desktop{{"FLK_DESKTOP", "/desk"}, {"flk_variables_test", "/lower"}};
  EXPECT_EQ(EvaluateVariables("%FLK_DESKTOP%"), "/desk/");
  EXPECT_EQ(EvaluateVariables("%flk_variables_test%"), "/lower/");
}

TEST_F(VariablesTest, TestTextListsTheKnownTokens) {
  RpcValue result;
  service_.EvalVariable("%FLK_VARIABLES_TEST%", result);
  ASSERT_TRUE(result.isType(RpcValue::Kind::WideString));
  const std::string text = result.asString();
  std::vector<std::string> lines;
  // Every line, the last one included, must end with the pair "\n\r"; start then moves past both
  // characters.
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find("\n\r", start);
    ASSERT_NE(end, std::string::npos) << "unterminated line at " << start;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 42u);
  EXPECT_EQ(lines[0], "1.7.10");
  EXPECT_EQ(lines[1], "%FLK_DESKTOP%");
  EXPECT_EQ(lines[19], "/srv/downloads/");  // %FLK_LOCAL_APPDATA%
  EXPECT_EQ(lines[39], "/home/u/Music/");   // %FLK_MYMUSIC%
  EXPECT_EQ(lines[41], "/home/u/Pics/");    // %FLK_MYPICTURES%
}

TEST_F(VariablesTest, CommonDirs) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    int dir;
    std::optional<std::string> expected;  // nullopt: a null result
  };
  // 4 answers with the process's working folder and 5 with "<home>/.cache". The videos entries 13
  // and 14 give empty text here, not the token that EvaluateVariables leaves. 21 and -1 give null.
  const Case cases[] = {
      {0, "/home/u"},         {2, "/home/u/Docs"},      {3, "/home/u/Docs"},
      {4, cwd},               {5, "/home/u/.cache"},    {6, "/plain/Public"},
      {7, "/home/u/Pics"},    {8, "/home/u/Pics"},      {9, "/home/u/Pics"},
      {10, "/home/u/Pics"},   {11, "/home/u/Music"},    {12, "/home/u/Music"},
      {13, ""},               {14, ""},                 {15, "/home/u/Music"},
      {16, "/home/u/Music"},  {17, "/srv/downloads/"},  {18, "/srv/downloads/"},
      {19, "/home/u/Music"},  {20, "/home/u/Music"},    {21, std::nullopt},
      {-1, std::nullopt},
  };
  for (const Case& c : cases) {
    // Starting from an integer, a null result can only come from CommonDirs itself.
    RpcValue result = RpcValue::Integer(7);
    service_.CommonDirs(static_cast<ECommonDirectories>(c.dir), result);
    if (c.expected) {
      EXPECT_EQ(result, RpcValue::WideString(*c.expected)) << c.dir;
    } else {
      EXPECT_TRUE(result.isNull()) << c.dir;
    }
  }
}

TEST_F(VariablesTest, TempFolder) {
  struct Case {
    std::optional<std::string> tmp, tmpdir, temp;
    std::string expected;
  };
  // The order is TMP, then TMPDIR, then TEMP, then "/tmp". A TMP set to empty text still wins.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/tmp"},
      {"/t1", "/t2", "/t3", "/t1"},
      {std::nullopt, "/t2", "/t3", "/t2"},
      {std::nullopt, std::nullopt, "/t3", "/t3"},
      {"", "/t2", std::nullopt, ""},  // set, even to empty text
  };
  for (const Case& c : cases) {
    // All three names are set or unset in every case, so no value from the outer environment
    // reaches the result.
    ScopedEnvironment temp{{"TMP", c.tmp}, {"TMPDIR", c.tmpdir}, {"TEMP", c.temp}};
    RpcValue result;
    service_.CommonDirs(ECD_Temp, result);
    EXPECT_EQ(result, RpcValue::WideString(c.expected)) << c.expected;
  }
}

// With HOME empty, the user database names the home folder; without
// XDG_CONFIG_HOME, the configuration sits in <home>/.config.
TEST_F(VariablesTest, HomeAndConfigurationFallBacks) {
  // The effective user's database entry is the expected answer when HOME is empty.
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string databaseHome = user->pw_dir;
  {
    ScopedEnvironment noHome{{"HOME", ""}};
    RpcValue result;
    service_.CommonDirs(ECD_Home, result);
    EXPECT_EQ(result, RpcValue::WideString(databaseHome));
    service_.CommonDirs(ECD_CachePath, result);
    // No doubled "/" is expected when the home folder is "/".
    EXPECT_EQ(result, RpcValue::WideString(databaseHome + (databaseHome == "/" ? "" : "/") + ".cache"));
  }

  test::TempDir home;
  fs::create_directory(home.file(".config"));
  test::WriteFile(home.file(".config/user-dirs.dirs"), "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
  // An empty XDG_CONFIG_HOME counts as unset, so the configuration is read from <home>/.config.
  ScopedEnvironment fallBack{{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", ""}};
  EXPECT_EQ(EvaluateVariables("%FLK_MYMUSIC%"), home.file("Tunes") + "/");

  fs::remove(home.file(".config/user-dirs.dirs"));
  // A missing configuration file is no error; the token is simply left unresolved.
  EXPECT_EQ(EvaluateVariables("%FLK_MYMUSIC%"), "%FLK_MYMUSIC%");
  fs::create_directory(home.file(".config/user-dirs.dirs"));  // a folder is no file
  EXPECT_EQ(XdgFolder(EXdgFolder::Music), "");
}

// The folders we read agree with what the desktop's own tool reads from the
// same configuration.
TEST_F(VariablesTest, AgreesWithXdgUserDir) {
  const std::string tool = "/usr/bin/xdg-user-dir";
  // The test is skipped rather than failed when the tool is not executable at this path.
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "xdg-user-dir is not installed";
  // This replaces the fixture's file and adds a value with a space, one with a trailing "/", and
  // an absolute path.
  test::WriteFile(config_.file("user-dirs.dirs"),
                  "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/Down loads\"\n"
                  "XDG_TEMPLATES_DIR=\"/srv/templates\"\n"
                  "XDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
                  "XDG_DOCUMENTS_DIR=\"$HOME/Documents/\"\n"
                  "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
                  "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
                  "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
  const std::pair<EXdgFolder, const char*> folders[] = {
      {EXdgFolder::Desktop, "DESKTOP"},         {EXdgFolder::Download, "DOWNLOAD"},
      {EXdgFolder::Templates, "TEMPLATES"},     {EXdgFolder::PublicShare, "PUBLICSHARE"},
      {EXdgFolder::Documents, "DOCUMENTS"},     {EXdgFolder::Music, "MUSIC"},
      {EXdgFolder::Pictures, "PICTURES"},       {EXdgFolder::Videos, "VIDEOS"},
  };
  for (const auto& [folder, name] : folders) {
    const test::ProcessResult run = test::RunProcess(tool, {name});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // The tool's output ends in a newline, which TrimBlanks removes before comparing.
    EXPECT_EQ(XdgFolder(folder), std::string(TrimBlanks(run.output))) << name;
  }
}

// A configuration file that cannot be read: "evalvariable" answers with the
// error's message, "commondirs" raises the error.
TEST_F(VariablesTest, UnreadableConfiguration) {
  const auto nobody = test::NobodyUser();
  // Root is needed to switch to nobody, and nobody must exist.
  if (!nobody || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  // The folder is opened to everyone so that only the file's 0600 mode, with root as owner, stops
  // nobody from opening it.
  fs::permissions(config_.path(), fs::perms(0755));
  fs::permissions(config_.file("user-dirs.dirs"), fs::perms(0600));
  // The lambda runs in a child process as nobody, and the text it returns comes back as
  // child.output.
  const test::ChildResult child = test::RunAsUser(*nobody, [&] {
    RpcValue result;
    service_.EvalVariable("%FLK_MYMUSIC%", result);
    // EvalVariable does not throw here; it stores the error in result as an exception value.
    std::string text = std::string(result.typeName()) + ": " + result.asException() + "\n";
    try {
      service_.CommonDirs(ECD_MusicPath, result);
    } catch (const Exception& e) {
      text += std::string(e.className()) + ": " + e.what();
    }
    // Texts without folder tokens do not read the configuration.
    service_.EvalVariable("%FLK_VERSION%", result);
    return text + "\n" + result.asString();
  });
  const std::string message =
      "Cannot open file \"" + config_.file("user-dirs.dirs") + "\". Permission denied";
  // Both paths carry the same open-error message, and the version token still resolves afterwards.
  EXPECT_EQ(child.output, "Exception: " + message + "\nEFOpenError: " + message + "\n1.7.10");
}

}  // namespace
}  // namespace flk
