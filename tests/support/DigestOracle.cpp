/*
 * Computes reference digests by running the system's md5sum, sha1sum or sha256sum on a file and
 * keeping the text before the first space, converted to upper case. ToolDigest first writes the
 * bytes into a temporary file and then delegates to ToolFileDigest.
 */
#include "support/DigestOracle.h"

#include <gtest/gtest.h>

#include "base/Text.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace flk::test {

std::string ToolFileDigest(EHashMethod method, const std::string& path) {
  // Any method other than MD5 or SHA-1 falls through to sha256sum.
  const char* tool = method == EHM_MD5    ? "/usr/bin/md5sum"
                     : method == EHM_SHA1 ? "/usr/bin/sha1sum"
                                          : "/usr/bin/sha256sum";
  const ProcessResult run = RunProcess(tool, {path});
  if (run.exitStatus != 0) ADD_FAILURE() << tool << " " << path << ": " << run.output;
  // When the output has no space, find returns npos and the whole output is kept.
  return AsciiUpperCase(run.output.substr(0, run.output.find(' ')));
}

std::string ToolDigest(EHashMethod method, const std::string& bytes) {
  TempDir dir;
  WriteFile(dir.file("bytes"), bytes);
  return ToolFileDigest(method, dir.file("bytes"));
}

}  // namespace flk::test
