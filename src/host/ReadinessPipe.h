#pragma once
// The detaching start's pipe: the detached child tells the waiting parent
// whether its servers started, so that the parent's lines and exit status
// tell the truth.
//
// Made before fork; afterwards each process closes the end it does not
// use. The child reports once (the report closes its end); the parent reads
// until the child's end closes. A child that ends without a report reads as
// a failure. Both descriptors close on exec and are numbered 3 or above, so
// that putting /dev/null on 0, 1 and 2 leaves them alone.
//
// Not thread-safe: each process uses its end from one thread.

#include <chrono>
#include <optional>

#include "base/UniqueFd.h"
#include "host/StartFailure.h"

namespace flk {

class TReadinessPipe {
 public:
  // What the parent read.
  struct TReport {
    // False when the child's end closed without a report or the time ran
    // out; Failure then says which.
    bool Received = false;
    std::optional<TStartFailure> Failure;  // empty: the servers started
  };

  // Throws EOSError when no pipe can be made.
  TReadinessPipe();

  // The child's end, for the child to keep when it closes the others.
  int WriteEnd() const noexcept { return write_.get(); }
  // In the child: gives up the parent's end.
  void CloseReadEnd() noexcept { read_.reset(); }
  // In the parent: gives up the child's end (else the parent would never
  // see it close).
  void CloseWriteEnd() noexcept { write_.reset(); }

  // In the child: report and close the child's end. A report that cannot
  // be written (the parent is gone) is lost without raising SIGPIPE.
  void ReportStarted();
  void ReportFailed(const TStartFailure& aFailure);

  // In the parent: waits up to `aLimit` for the child's end to close and
  // returns what it reported.
  TReport WaitForReport(std::chrono::milliseconds aLimit);

 private:
  void Report(const std::string& aMessage);

  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace flk
