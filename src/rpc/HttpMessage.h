#pragma once
// Plain HTTP request and response values as the server hands them to data
// providers and remote functions, and as the client returns raw answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Stream.h"

namespace flk {

// Header fields in the order they were added; names match without regard to
// ASCII case.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  HttpHeaders() = default;
  // The fields as given, in their order; the caller sees to it that no two
  // have the same name.
  explicit HttpHeaders(std::vector<Field> aFields) noexcept : fields_(std::move(aFields)) {}

  // The value of the first field named `aName`, or nullopt.
  std::optional<std::string> find(std::string_view aName) const;
  // The value of the first field named `aName`, or empty text.
  std::string get(std::string_view aName) const { return find(aName).value_or(std::string()); }
  // Replaces the first field named `aName` (dropping any later ones) or adds it.
  void set(std::string_view aName, std::string aValue);
  void remove(std::string_view aName);

  std::vector<Field>::const_iterator begin() const noexcept { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const noexcept { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method;       // as sent, e.g. "POST"
  std::string path;         // the target's path; an absolute-form target is reduced to it
  std::string query;        // the text after "?", without it
  HttpHeaders headers;
  TBytes body;              // the plain body (inflated when it came compressed)
  std::string peerAddress;  // the client's address, as text (an IPv4-mapped IPv6 address as IPv4)
  std::uint16_t peerPort = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  TBytes body;
};

// Splits a request target into path and query; an absolute-form target
// ("http://host:port/path?query") is reduced to its path first. A target
// without a path gives "/".
void SplitRequestTarget(std::string_view aTarget, std::string& aPath, std::string& aQuery);

}  // namespace flk
