#pragma once
// Well-known folders of this machine and the expansion of variable tokens
// ("%FLK_MYMUSIC%Albums", "%FLK_ENV_HOME%") in the texts that clients' backup
// profiles use to name places on the server.
//
// The environment (HOME, TMP, TMPDIR, TEMP, XDG_CONFIG_HOME and any variable
// a token names) and the user-dirs.dirs folder configuration are read anew on
// every call. Thread safety: the functions keep no state and may run on any
// number of threads at once, as long as nothing in the program changes the
// environment meanwhile (nothing does).

#include <string>
#include <string_view>
#include <vector>

namespace flk {

// ---------------------------------------------------------------- folders

// The folders of the desktop folder configuration (XDG_<NAME>_DIR).
enum class EXdgFolder { Desktop, Download, Templates, PublicShare, Documents, Music, Pictures, Videos };

// The home folder: $HOME, or when that is unset or empty the home folder of
// the process's user in the user database; "" when there is neither.
std::string HomeFolder();

// The temporary folder: the value of the first of TMP, TMPDIR, TEMP that is
// set, even to empty text; "/tmp" when none is.
std::string TempFolder();

// The configured folder `aFolder`, "" when there is none. The configuration
// file is $XDG_CONFIG_HOME/user-dirs.dirs when that variable is not empty,
// else <home>/.config/user-dirs.dirs; with no home folder the result is "".
// The first line whose name (the text before "=") is XDG_<NAME>_DIR in any
// letter case gives the value: empty stays "", otherwise its first "$HOME"
// (any letter case) becomes the home folder and one pair of enclosing double
// quotes is removed. No file (or a folder in its place), no such line: "".
// Throws EFOpenError "Cannot open file "<path>". <reason>" when the file
// exists but cannot be opened, EReadError when reading it fails.
std::string XdgFolder(EXdgFolder aFolder);

// ---------------------------------------------------------------- variables

// Expands the tokens of `aText`:
//   - the text "%FLK_VARIABLES_TEST%" exactly (same letter case, nothing
//     else) gives the expansion of each of the 42 known tokens in their
//     order, each followed by "\n\r";
//   - otherwise, in this order: "%FLK_VERSION%" becomes the product version;
//     "%FLK_LOCAL_APPDATA%", "%FLK_COMMON_MUSIC%", "%FLK_COMMON_PICTURES%",
//     "%FLK_COMMON_VIDEO%", "%FLK_COMMON_APPDATA%", "%FLK_MYMUSIC%",
//     "%FLK_MYVIDEO%", "%FLK_MYPICTURES%" become their configured folder with
//     a trailing "/" (a folder that is not configured leaves its token; the
//     configuration is read only when the text holds the token); then every
//     other %NAME% whose environment variable (NAME without its first
//     "FLK_ENV_") is set and not empty becomes that value with a trailing
//     "/".
// Tokens match in any letter case. Unknown tokens and unset variables leave
// the text as it was. Throws what XdgFolder throws.
std::string EvaluateVariables(const std::string& aText);

// When `aText` holds `aToken` (any letter case) and `aValue` is not empty,
// replaces every occurrence of `aToken` (any letter case) by `aValue`, with a
// "/" appended first when `aAddDelimiter` is set and `aValue` does not end
// in one. Replaced text is not scanned again. Otherwise `aText` stays.
void ReplaceVariable(std::string& aText, std::string_view aToken, std::string aValue,
                     bool aAddDelimiter);

// The names between pairs of "%" in `aText`, in the order found, each once
// (names that differ only in letter case count as one, the first spelling
// kept). Scanning goes left to right: a "%" opens, the next "%" closes; an
// empty name ("%%") is no name and its second "%" opens the next pair. An
// opening "%" without a closing one ends the scan.
std::vector<std::string> FindPercentNames(std::string_view aText);

// For each name of `aNames` in order: the environment variable named by the
// name without its first "FLK_ENV_" (any letter case) replaces "%<name>%"
// as ReplaceVariable does with the delimiter, when it is set and not empty.
// Names holding "=" or a NUL byte name no variable.
void ReplaceEnvironmentVariables(std::string& aText, const std::vector<std::string>& aNames);

}  // namespace flk
