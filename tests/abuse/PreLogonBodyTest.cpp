// Bodies of requests whose session has not logged on: at most 64 KiB (after
// inflating) is read; beyond it the request gets the not-logged-on answer
// and the connection is closed, so memory an attacker without the password
// can make the daemon hold stays small. Raw uploads are refused before
// their body.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "AttackBodies.h"
#include "DaemonAttackTest.h"
#include "LegitimateClient.h"
#include "ProcessFigures.h"
#include "base/Base64.h"
#include "config/FLKDCommon.h"
#include "rpc/RpcValue.h"
#include "support/WaitUntil.h"

namespace flk::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// Largest rise of the daemon's memory that an attack without a logon may
// cause: three times the 64 MiB such attacks are meant to stay within, so
// that a busy machine does not fail the test.
constexpr std::int64_t kPreLogonRiseLimitKiB = 192 * 1024;
// A legitimate call must be answered within a second; a little slack for a
// loaded machine.
constexpr auto kCallLimit = 1500ms;

enum class BodyForm {
  Declared,  // Content-Length of 100 MiB, 1 MiB of it sent
  Chunked,   // chunks of 64 KiB, 1 MiB sent, no last chunk
  Bomb,      // a deflate stream of 100 KiB that inflates to 100 MiB, sent whole
};

struct PreLogonCase {
  const char* name;
  BodyForm form;
  SessionKind session;
};

const std::string& Bomb() {
  static const std::string bomb = DeflateBomb("fileexists", 100 * kMiB);
  return bomb;
}

// A call request (head and body, as much as is sent) with a body of
// `aForm`, naming the session `aSid` when it is not empty.
std::string PreLogonRequest(BodyForm aForm, const std::string& aSid) {
  std::vector<std::pair<std::string, std::string>> fields{{"Content-Type", "application/msgpack"}};
  if (!aSid.empty()) fields.emplace_back("sid", aSid);
  const std::string call = CallWithBinHeader("fileexists", "data", 100 * kMiB);
  const std::string oneMiB = call + std::string(kMiB - call.size(), '\0');
  switch (aForm) {
    case BodyForm::Declared:
      fields.emplace_back("Content-Length", std::to_string(call.size() + 100 * kMiB));
      return RequestHead("POST", "/TEST", fields) + oneMiB;
    case BodyForm::Chunked: {
      fields.emplace_back("Transfer-Encoding", "chunked");
      std::string request = RequestHead("POST", "/TEST", fields);
      for (std::size_t at = 0; at < oneMiB.size(); at += 64 * 1024) {
        request.append("10000\r\n").append(oneMiB, at, 64 * 1024).append("\r\n");
      }
      return request;
    }
    case BodyForm::Bomb:
      fields.emplace_back("Content-Encoding", "deflate");
      fields.emplace_back("Content-Length", std::to_string(Bomb().size()));
      return RequestHead("POST", "/TEST", fields) + Bomb();
  }
  return {};
}

class PreLogonBody : public DaemonAttackTest {};

TEST_F(PreLogonBody, OverTheLimitGetsTheNotLoggedOnAnswerAndTheConnectionCloses) {
  ASSERT_TRUE(Start());
  const PreLogonCase cases[] = {
      {"declared 100 MiB", BodyForm::Declared, SessionKind::None},
      {"chunked", BodyForm::Chunked, SessionKind::None},
      {"deflate bomb", BodyForm::Bomb, SessionKind::None},
      {"deflate bomb", BodyForm::Bomb, SessionKind::Unknown},
      {"declared 100 MiB", BodyForm::Declared, SessionKind::NotLoggedOn},
      {"deflate bomb", BodyForm::Bomb, SessionKind::NotLoggedOn},
  };
  for (const PreLogonCase& row : cases) {
    SCOPED_TRACE(std::string(row.name) + " with " + NameOf(row.session));
    auto attacker = Attacker(2s);
    const ResidentRise rise(pid());
    attacker->Send(PreLogonRequest(row.form, SidOf(row.session)));  // may stop early: the daemon closes
    const std::optional<RawAnswer> answer = attacker->ReadAnswer();
    if (!answer) {
      ADD_FAILURE() << "no answer within 2 s: the daemon waits for the rest of the body";
      continue;
    }
    EXPECT_EQ(CallOutcome(*answer), std::string("error: ") + kNotLoggedOn);
    EXPECT_TRUE(attacker->PeerCloses());
    EXPECT_LT(rise.PeakKiB(), 32 * 1024) << "KiB held for one refused body";
  }
}

// The limit leaves room: small bodies before the logon and large ones after
// it are served.
TEST_F(PreLogonBody, BodiesUnderTheLimitAndBodiesOfALoggedOnSessionAreServed) {
  ASSERT_TRUE(Start());
  const std::size_t size = 60 * 1024;
  const std::string call = CallWithBinHeader("getversioninfo", "data", size);
  const std::string plain = call + std::string(size, '\0');
  auto attacker = Attacker();
  ASSERT_TRUE(attacker->Send(CallRequest(plain)));
  std::optional<RawAnswer> answer = attacker->ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(CallOutcome(*answer), "result");

  const std::string deflated = DeflateWithZeros(call, size);
  ASSERT_TRUE(attacker->Send(RequestHead("POST", "/TEST",
                                         {{"Content-Encoding", "deflate"},
                                          {"Content-Length", std::to_string(deflated.size())}}) +
                             deflated));
  answer = attacker->ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(CallOutcome(*answer), "result");

  auto client = LoggedOnClient(ClientSettings());
  const std::string file = EncodeRemoteFileName(dir_.file("logged-on.bin"));
  client->call("uploadstart", RecordOf({{"filename", RpcValue::WideString(file)}}));
  client->call("uploadpart", RecordOf({{"filename", RpcValue::WideString(file)},
                                       {"data", RpcValue::ByteArray(TBytes(8 * kMiB, 'x'))},
                                       {"pos", RpcValue::LargeInt(0)}}));
  EXPECT_EQ(std::filesystem::file_size(dir_.file("logged-on.bin")), 8 * kMiB);
}

TEST_F(PreLogonBody, SixteenDeflateBombsAtOnceKeepMemorySmallAndTheClientServed) {
  ASSERT_TRUE(Start());
  const std::string request = PreLogonRequest(BodyForm::Bomb, {});
  LegitimateClient legitimate(ClientSettings(), dir_.file("probe"));
  const ResidentRise rise(pid());
  std::atomic<int> refused{0};
  std::atomic<int> closed{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 16; ++i) {
    attackers.emplace_back([&] {
      try {
        auto attacker = Attacker(5s);
        attacker->Send(request);
        const std::optional<RawAnswer> answer = attacker->ReadAnswer();
        if (answer && CallOutcome(*answer) == std::string("error: ") + kNotLoggedOn) ++refused;
        if (attacker->PeerCloses()) ++closed;
      } catch (const std::exception&) {
        // Counted as neither refused nor closed.
      }
    });
  }
  for (std::thread& attacker : attackers) attacker.join();
  const std::int64_t peak = rise.PeakKiB();
  EXPECT_LT(peak, kPreLogonRiseLimitKiB) << "KiB the bombs made the daemon hold";
  EXPECT_EQ(refused, 16);
  EXPECT_EQ(closed, 16);
  EXPECT_TRUE(WaitUntil([&] { return rise.NowKiB() < 64 * 1024; }, 5s))
      << "memory did not come back: still " << rise.NowKiB() << " KiB above the start (peak " << peak << ")";
  const ClientFigures figures = legitimate.Figures();
  EXPECT_EQ(figures.failures, 0) << figures.firstFailure;
  EXPECT_LE(figures.worstCall, kCallLimit);
}

// Eight raw uploads of 128 MiB each, declared and not sent, by peers
// without a logged-on session: each is refused from its headers.
TEST_F(PreLogonBody, RawUploadsWithoutALoggedOnSessionAreRefusedBeforeTheirBody) {
  ASSERT_TRUE(Start());
  const ResidentRise rise(pid());
  const SessionKind kinds[] = {SessionKind::None, SessionKind::Unknown, SessionKind::NotLoggedOn};
  std::vector<std::unique_ptr<TlsHttpClient>> attackers;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::pair<std::string, std::string>> fields{
        {"filename", Base64Encode(EncodeRemoteFileName(dir_.file("upload-" + std::to_string(i))))},
        {"pos", "0"},
        {"hashmethod", "0"},
        {"Content-Length", std::to_string(128 * kMiB)}};
    if (const std::string sid = SidOf(kinds[i % 3]); !sid.empty()) fields.emplace_back("sid", sid);
    attackers.push_back(Attacker());
    attackers.back()->Send(RequestHead("PUT", "/UPLOADEX", fields) + std::string(64 * 1024, 'u'));
  }
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(std::string("upload ") + std::to_string(i) + " with " + NameOf(kinds[i % 3]));
    const std::optional<RawAnswer> answer = attackers[i]->ReadAnswer();
    if (!answer) {
      ADD_FAILURE() << "no answer within 3 s: the daemon waits for the body";
      continue;
    }
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers.get("exception"), Base64Encode(kNotLoggedOn));
    EXPECT_TRUE(attackers[i]->PeerCloses());
    EXPECT_FALSE(std::filesystem::exists(dir_.file("upload-" + std::to_string(i))));
  }
  EXPECT_LT(rise.PeakKiB(), kPreLogonRiseLimitKiB) << "KiB the declared uploads made the daemon hold";
}

}  // namespace
}  // namespace flk::test
