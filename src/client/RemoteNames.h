#pragma once
// Which local names the service can be asked about. The service's client
// form of a name escapes the characters : * ? " < > | \ as %XX but leaves
// "%" itself alone, so the client form of "a:b" and of a file really named
// "a%3Ab" is the same text, "a%3Ab", and the service takes it as "a:b".
// The client never acts on a name it cannot tell apart.

#include <string_view>

namespace flk::client {

// True when the service, given `aPath` in the client form, acts on `aPath`
// itself: the client form decodes back to the same text. False, for
// example, for "/data/a%3Ab", which the service would take as "/data/a:b".
bool CanNameOnService(std::string_view aPath);

// True when the client form of `aName` holds an escape: the service lists a
// file of this name and a file really named like that client form (say
// "a:b" and "a%3Ab") with the same text.
bool HasEscapedForm(std::string_view aName);

}  // namespace flk::client
