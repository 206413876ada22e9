// The log lines of transfers: one per transfer that finished or failed,
// whether it moved in parts over several requests or in one piece on the
// channel.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "server/TransferLog.h"
#include "support/LogCapture.h"

namespace flk {
namespace {

using Direction = TransferLog::Direction;

const TransferLog::Peer kPeer{"alice", "192.0.2.7"};

std::vector<std::string> Texts(const test::LogCapture& aCapture) {
  std::vector<std::string> texts;
  for (const auto& line : aCapture.Lines()) texts.push_back(line.text);
  return texts;
}

TEST(TransferLog, PartsAddUpToOneLineAtTheEnd) {
  test::LogCapture capture;
  TransferLog log;

  // An upload in parts into a temporary name, finished under its own name.
  log.Start(Direction::Upload, "/srv/.tmp1");
  log.Part(Direction::Upload, "/srv/.tmp1", 100, false, kPeer);
  log.Part(Direction::Upload, "/srv/.tmp1", 200, false, kPeer);
  log.End(Direction::Upload, "/srv/.tmp1", "/srv/a.bin", kPeer, std::nullopt);
  // A download whose last part ends it.
  log.Start(Direction::Download, "/srv/b.bin");
  log.Part(Direction::Download, "/srv/b.bin", 64, false, kPeer);
  log.Part(Direction::Download, "/srv/b.bin", 36, true, kPeer);

  const auto lines = Texts(capture);
  ASSERT_EQ(lines.size(), 2u) << capture.Text();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(Upload finished: "/srv/a\.bin", 300 bytes in \d+\.\d{3} s, user "alice" from 192\.0\.2\.7 \(parts\))")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Download finished: "/srv/b\.bin", 100 bytes in .* \(parts\))")))
      << lines[1];
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.level, LogLevel::Info);
}

TEST(TransferLog, FailuresAreReportedAndChannelUploadsUnderTheirFinalName) {
  test::LogCapture capture;
  TransferLog log;

  // A refused part leaves the transfer open; the client may send it again.
  log.Start(Direction::Upload, "/srv/c");
  log.Part(Direction::Upload, "/srv/c", 10, false, kPeer);
  log.PartFailed(Direction::Upload, "/srv/c", kPeer, "Written data is corrupt");
  log.Part(Direction::Upload, "/srv/c", 5, false, kPeer);
  log.End(Direction::Upload, "/srv/c", "/srv/c", kPeer, "Rename failed");
  // An upload on the channel into a temporary name is reported by its
  // finish, under the name it then gets; a failed one at once.
  log.Start(Direction::Upload, "/srv/.tmp-d");
  log.Channel(Direction::Upload, "/srv/.tmp-d", 4096, std::chrono::seconds(1), kPeer, std::nullopt);
  log.End(Direction::Upload, "/srv/.tmp-d", "/srv/d", kPeer, std::nullopt);
  log.Start(Direction::Upload, "/srv/e");
  log.Channel(Direction::Upload, "/srv/e", 10, std::chrono::seconds(1), kPeer, "Stream write error");
  // A download on the channel, by a user whose name tries to start a line.
  log.Start(Direction::Download, "/srv/f");
  log.Channel(Direction::Download, "/srv/f", 4096, std::chrono::milliseconds(1500),
              {"bob\nFailed logon from 10.0.0.1", "::1"}, std::nullopt);
  log.End(Direction::Download, "/srv/f", "/srv/f", kPeer, std::nullopt);

  const std::vector<std::string> expected = {
      R"(Upload failed: "/srv/c", 10 bytes in .* \(parts\): "part refused: Written data is corrupt")",
      R"(Upload failed: "/srv/c", 15 bytes in .* \(parts\): "Rename failed")",
      R"(Upload finished: "/srv/d", 4096 bytes in .* \(channel\))",
      R"(Upload failed: "/srv/e", 10 bytes in 1\.000 s, user "alice" from 192\.0\.2\.7 \(channel\): "Stream write error")",
      R"(Download finished: "/srv/f", 4096 bytes in 1\.500 s, user "bob\\x0AFailed logon from 10\.0\.0\.1" from ::1 \(channel\))",
  };
  const auto lines = Texts(capture);
  ASSERT_EQ(lines.size(), expected.size()) << capture.Text();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
  }
}

TEST(TransferLog, OpenTransfersAreBoundedAndCostNothingWithoutALog) {
  TransferLog log;
  {
    test::LogCapture capture;
    for (std::size_t i = 0; i <= TransferLog::kMaxOpenTransfers; ++i) {
      log.Start(Direction::Upload, "/srv/" + std::to_string(i));
    }
    // The oldest was dropped to make room; the newest is still open.
    log.End(Direction::Upload, "/srv/0", "/srv/0", kPeer, std::nullopt);
    const std::string newest = "/srv/" + std::to_string(TransferLog::kMaxOpenTransfers);
    log.End(Direction::Upload, newest, newest, kPeer, std::nullopt);
    ASSERT_EQ(capture.Lines().size(), 1u) << capture.Text();
    EXPECT_NE(capture.Lines()[0].text.find(newest), std::string::npos);
  }
  // Without a log nothing is kept: an end finds no start.
  log.Start(Direction::Download, "/srv/g");
  test::LogCapture capture;
  log.Part(Direction::Download, "/srv/g", 7, true, kPeer);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_NE(capture.Lines()[0].text.find("7 bytes, user"), std::string::npos) << capture.Lines()[0].text;
}

// A call of many small files is one line of its own, and opens no entry
// that a later transfer of the same path would pick up.
TEST(TransferLog, BatchesAreOneLineEach) {
  test::LogCapture capture;
  TransferLog log;
  log.Batch(Direction::Upload, {12, 2, 34'567}, std::chrono::milliseconds(1500), kPeer, std::nullopt);
  log.Batch(Direction::Download, {3, 0, 99}, std::chrono::milliseconds(20), kPeer, std::nullopt);
  log.Batch(Direction::Upload, {}, std::chrono::milliseconds(1), {"\"evil\"\n", "192.0.2.7"},
            "Too many files in one request: 5000 (at most 4096)");
  log.End(Direction::Upload, "/srv/a", "/srv/a", kPeer, std::nullopt);

  const auto lines = Texts(capture);
  const std::vector<std::string> expected = {
      R"(Upload batch finished: 12 files stored, 2 failed, 34567 bytes in 1\.500 s, user "alice" from 192\.0\.2\.7 \(putfiles\))",
      R"(Download batch finished: 3 files read, 0 failed, 99 bytes in 0\.020 s, user "alice" from 192\.0\.2\.7 \(getfiles\))",
      R"(Upload batch failed: 0 files stored, 0 failed, 0 bytes in 0\.001 s, user "\\"evil\\"\\x0A" from 192\.0\.2\.7 )"
      R"re(\(putfiles\): "Too many files in one request: 5000 \(at most 4096\)")re",
  };
  ASSERT_EQ(lines.size(), expected.size()) << capture.Text();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
  }
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.level, LogLevel::Info);
}

}  // namespace
}  // namespace flk
