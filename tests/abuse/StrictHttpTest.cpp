// HTTP is read strictly: content and transfer codings the daemon does not
// take, bytes after a deflate stream, and header blocks over 100 fields or
// 16,000 bytes are refused with their status, and the connection closes.
// Requests just inside those limits are served as usual.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "AttackBodies.h"
#include "DaemonAttackTest.h"
#include "rpc/RpcMessages.h"
#include "rpc/RpcValue.h"

namespace flk::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A call of "getversioninfo" (needs no logon).
std::string VersionCall() {
  const TBytes call = EncodeCallRequest("getversioninfo", RpcValue());
  return std::string(call.begin(), call.end());
}

// A POST to /TEST with `aFields`, a Content-Length of `aBody` and `aBody`.
std::string Post(Fields aFields, const std::string& aBody) {
  aFields.emplace_back("Content-Length", std::to_string(aBody.size()));
  return RequestHead("POST", "/TEST", aFields) + aBody;
}

// A call with `aCount` header fields in all (Host and Content-Length
// included) of about `aBytes` bytes of head in all.
std::string ManyFields(std::size_t aCount, std::size_t aBytes = 0) {
  Fields fields;
  for (std::size_t i = 2; i < aCount; ++i) fields.emplace_back("X-Field-" + std::to_string(i), "v");
  std::string request = Post(fields, VersionCall());
  const std::size_t head = request.size() - VersionCall().size();
  if (aBytes > head) {
    fields.back().second.append(aBytes - head, 'v');
    request = Post(fields, VersionCall());
  }
  return request;
}

std::string Chunked(const std::string& aBody) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", aBody.size());
  return std::string(size) + "\r\n" + aBody + "\r\n0\r\n\r\n";
}

struct StrictCase {
  const char* name;
  std::string request;
  int status;  // 200: served (the call's result), and the connection stays open
};

class StrictHttp : public DaemonAttackTest {};

TEST_F(StrictHttp, RequestsOutsideTheRulesAreRefusedAndClosedThoseInsideServed) {
  ASSERT_TRUE(Start());
  const std::string call = VersionCall();
  const std::string deflated = DeflateWithZeros(call, 0);
  const StrictCase cases[] = {
      {"content coding gzip", Post({{"Content-Encoding", "gzip"}}, call), 415},
      {"content codings deflate, gzip", Post({{"Content-Encoding", "deflate, gzip"}}, deflated), 415},
      {"bytes after the deflate stream", Post({{"Content-Encoding", "deflate"}}, deflated + "junk"), 400},
      {"transfer coding xchunked beside a length",
       Post({{"Transfer-Encoding", "xchunked"}}, call), 400},
      {"transfer codings gzip, chunked",
       RequestHead("POST", "/TEST", {{"Transfer-Encoding", "gzip, chunked"}}) + Chunked(call), 400},
      {"101 header fields", ManyFields(101), 431},
      {"2,700 header fields", ManyFields(2700), 431},
      {"16,500 bytes of head", ManyFields(3, 16500), 431},
      {"content coding DEFLATE", Post({{"Content-Encoding", "DEFLATE"}}, deflated), 200},
      {"chunked body", RequestHead("POST", "/TEST", {{"Transfer-Encoding", "chunked"}}) + Chunked(call), 200},
      {"100 header fields", ManyFields(100), 200},
      {"15,500 bytes of head", ManyFields(3, 15500), 200},
  };
  for (const StrictCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto attacker = Attacker();
    attacker->Send(row.request);
    const std::optional<RawAnswer> answer = attacker->ReadAnswer();
    if (!answer) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(answer->status, row.status) << answer->body;
    if (row.status == 200) {
      EXPECT_EQ(CallOutcome(*answer), "result");
      ASSERT_TRUE(attacker->Send(CallRequest(call)));
      const std::optional<RawAnswer> next = attacker->ReadAnswer();
      EXPECT_TRUE(next && CallOutcome(*next) == "result") << "the connection did not stay open";
    } else {
      EXPECT_TRUE(attacker->PeerCloses());
    }
  }
}

}  // namespace
}  // namespace flk::test
