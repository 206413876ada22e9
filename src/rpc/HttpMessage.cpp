/*
 * Looks up, replaces and removes HTTP header fields by ASCII-case-insensitive name, keeping them
 * in insertion order, and splits request targets into path and query.
 */
#include "rpc/HttpMessage.h"

#include <algorithm>

#include "base/Text.h"

namespace flk {

std::optional<std::string> HttpHeaders::find(std::string_view aName) const {
  for (const Field& field : fields_) {
    if (SameTextAscii(field.name, aName)) return field.value;
  }
  return std::nullopt;
}

// The first match keeps its position and takes the value; later fields of the same name are
// dropped, so with "A", "a" and "A" present only the first remains.
void HttpHeaders::set(std::string_view aName, std::string aValue) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& field) { return SameTextAscii(field.name, aName); });
  if (it == fields_.end()) {
    fields_.push_back({std::string(aName), std::move(aValue)});
    return;
  }
  it->value = std::move(aValue);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& field) { return SameTextAscii(field.name, aName); }),
                fields_.end());
}

void HttpHeaders::remove(std::string_view aName) {
  std::erase_if(fields_, [&](const Field& field) { return SameTextAscii(field.name, aName); });
}

void SplitRequestTarget(std::string_view aTarget, std::string& aPath, std::string& aQuery) {
  const auto scheme = aTarget.find("://");
  if (scheme != std::string_view::npos && aTarget.find('/') > scheme) {
    const auto pathStart = aTarget.find('/', scheme + 3);
    aTarget = pathStart == std::string_view::npos ? std::string_view("/") : aTarget.substr(pathStart);
  }
  const auto question = aTarget.find('?');
  aPath = std::string(aTarget.substr(0, question));
  aQuery = question == std::string_view::npos ? std::string() : std::string(aTarget.substr(question + 1));
  // A target such as "?x" has an empty path.
  if (aPath.empty()) aPath = "/";
}

}  // namespace flk
