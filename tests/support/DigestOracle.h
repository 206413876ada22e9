#pragma once
// Digest texts computed by the system's tools (md5sum, sha1sum, sha256sum),
// independently of the code under test.

#include <string>

#include "config/FLKDCommon.h"

namespace flk::test {

// The upper-case digest text of `bytes` by the tool for `method` (MD5,
// SHA-1 or SHA-256); fails the calling test when the tool fails.
std::string ToolDigest(EHashMethod method, const std::string& bytes);
// The same for the content of the file `path`.
std::string ToolFileDigest(EHashMethod method, const std::string& path);

}  // namespace flk::test
