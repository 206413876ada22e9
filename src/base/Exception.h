#pragma once
// The program's error classes. Every error that can reach a client derives
// from Exception; the remote-call boundary reports "message (className)", so
// each class names itself with the name clients see.

#include <stdexcept>
#include <string>
#include <string_view>

namespace flk {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message), message_(message) {}
  virtual std::string_view className() const noexcept { return "Exception"; }
  // The whole message; unlike what(), it keeps text after a NUL byte (a
  // path that holds one, quoted back to the client).
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Declares an error class NAME derived from BASE that reports "NAME" as its
// class name.
#define FLK_DECLARE_EXCEPTION(NAME, BASE)                                    \
  class NAME : public BASE {                                                 \
   public:                                                                   \
    using BASE::BASE;                                                        \
    std::string_view className() const noexcept override { return #NAME; }   \
  }

// An operating-system call failed; the message carries the system's own
// description of the error.
FLK_DECLARE_EXCEPTION(EOSError, Exception);
// A value could not be converted to the kind that was asked for.
FLK_DECLARE_EXCEPTION(EConvertError, Exception);

// An operation that did not do what was asked and says why: the caller's
// answer rather than a failure of the call (remote functions return it as
// the call's error value, not as a raised error).
FLK_DECLARE_EXCEPTION(EOperationRefused, Exception);

// Stream errors.
FLK_DECLARE_EXCEPTION(EStreamError, Exception);
FLK_DECLARE_EXCEPTION(EFOpenError, EStreamError);
FLK_DECLARE_EXCEPTION(EFCreateError, EStreamError);
FLK_DECLARE_EXCEPTION(EReadError, EStreamError);
FLK_DECLARE_EXCEPTION(EWriteError, EStreamError);

// The system's description of errno value `errorNumber` (strerror text).
std::string SystemErrorText(int errorNumber);

// The error a failed system call raises; every errno becomes an error here.
// The caller names what it tried, the path it worked on when there is one,
// and the class it raises:
//   SystemError<EFOpenError>(ENOENT, "Cannot open file", "/x")
//       "Cannot open file "/x". No such file or directory"
//   SystemError<ENetError>(EPIPE, "Cannot send")
//       "Cannot send: Broken pipe"
//   SystemError<EWriteError>(ENOSPC, "Stream write error.")
//       "Stream write error. No space left on device" (a `what` that ends a
//       sentence is followed by the reason without a colon)
template <class Error = EOSError>
Error SystemError(int errorNumber, std::string_view what, std::string_view path) {
  std::string message;
  message.reserve(what.size() + path.size() + 64);
  message.append(what).append(" \"").append(path).append("\". ").append(SystemErrorText(errorNumber));
  return Error(message);
}

template <class Error = EOSError>
Error SystemError(int errorNumber, std::string_view what) {
  std::string message(what);
  message.append(!what.empty() && what.back() == '.' ? " " : ": ").append(SystemErrorText(errorNumber));
  return Error(message);
}

}  // namespace flk
