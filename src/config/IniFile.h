#pragma once
// An INI text held in memory: "[section]" headers and "key=value" lines.
// Section and key names match without regard to ASCII letter case; names and
// values are trimmed of surrounding blanks. Every line the program does not
// write itself (other sections and keys, comments, junk) is kept byte for
// byte, so a read-modify-write cycle changes only the written keys.
// Not synchronised: one thread at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flk {

class IniFile {
 public:
  // Parses `text`; any byte sequence is accepted.
  explicit IniFile(std::string_view text);

  // The value of the first `key` in a section named `section`, or nullopt.
  std::optional<std::string> Read(std::string_view section, std::string_view key) const;

  // Replaces the value of the first `key` in a section named `section`
  // (keeping the key's spelling), or adds "key=value" at the end of the
  // first such section, or adds the section at the end of the text.
  void Write(std::string_view section, std::string_view key, std::string_view value);

  std::string Text() const;

 private:
  struct Line {
    std::string raw;       // as in the file, without the line feed
    std::string section;   // section this line belongs to (empty before the first header)
    bool isHeader = false;
    bool isKey = false;
    std::string key;       // trimmed name of a key line
    std::string value;     // trimmed value of a key line
  };

  const Line* FindKey(std::string_view section, std::string_view key) const;

  std::vector<Line> lines_;
  bool endsWithLineFeed_ = true;
};

}  // namespace flk
