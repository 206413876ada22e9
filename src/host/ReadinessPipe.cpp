#include "host/ReadinessPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace flk {

namespace {

// The report on the pipe: "S" for started, or "F", the port in decimal,
// a line feed and the reason.
constexpr char kStarted = 'S';
constexpr char kFailed = 'F';
// The most the parent reads: a reason is one error message.
constexpr std::size_t kMaxReport = 64 * 1024;

// `aFd` moved to a descriptor numbered 3 or above that closes on exec.
UniqueFd AboveStandardStreams(int aFd) {
  UniqueFd original(aFd);
  if (aFd > STDERR_FILENO) return original;
  const int moved = ::fcntl(aFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw SystemError<EOSError>(errno, "Cannot make the start pipe");
  return UniqueFd(moved);
}

// The report `aText` holds; nullopt when it holds none.
std::optional<TReadinessPipe::TReport> ParseReport(std::string_view aText) {
  if (aText == std::string_view(&kStarted, 1)) return TReadinessPipe::TReport{true, std::nullopt};
  const std::size_t lineEnd = aText.find('\n');
  if (aText.empty() || aText.front() != kFailed || lineEnd == std::string_view::npos) return std::nullopt;
  std::int32_t port = 0;
  const auto [end, error] = std::from_chars(aText.data() + 1, aText.data() + lineEnd, port);
  if (error != std::errc() || end != aText.data() + lineEnd) return std::nullopt;
  return TReadinessPipe::TReport{true, TStartFailure{port, std::string(aText.substr(lineEnd + 1))}};
}

}  // namespace

TReadinessPipe::TReadinessPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw SystemError<EOSError>(errno, "Cannot make the start pipe");
  read_ = AboveStandardStreams(ends[0]);
  write_ = AboveStandardStreams(ends[1]);
}

void TReadinessPipe::ReportStarted() { Report(std::string(1, kStarted)); }

void TReadinessPipe::ReportFailed(const TStartFailure& aFailure) {
  Report(kFailed + std::to_string(aFailure.Port) + "\n" + aFailure.Reason);
}

void TReadinessPipe::Report(const std::string& aMessage) {
  // A parent that is gone must not end the child: SIGPIPE is held back in
  // this thread while writing, and one the write raised is taken before it
  // is let through again.
  sigset_t pipeSignal;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  // Far below the pipe's buffer: the write does not wait for the reader.
  std::size_t done = 0;
  while (write_.valid() && done < aMessage.size()) {
    const ssize_t written = ::write(write_.get(), aMessage.data() + done, aMessage.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EPIPE) {
      const timespec noWait{};
      ::sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  write_.reset();
}

TReadinessPipe::TReport TReadinessPipe::WaitForReport(std::chrono::milliseconds aLimit) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxReport) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return TReport{false, TStartFailure{0, "The daemon did not report its start within " +
                                                 std::to_string(aLimit.count() / 1000) + " seconds"}};
    }
    pollfd ready{read_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    const ssize_t got = ::read(read_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (std::optional<TReport> report = ParseReport(text)) return *report;
  return TReport{false, TStartFailure{0, "The daemon ended without reporting its start"}};
}

}  // namespace flk
