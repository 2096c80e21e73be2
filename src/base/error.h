// Error values and Result<T>, the return type of every operation that can fail.
//
// An Error holds a message and, optionally, the error it wraps (its cause). A layer that adds
// context wraps the lower error: wrap("failed to read manifest.yml", cause) has the message
// "failed to read manifest.yml: <cause message>" and keeps `cause` reachable, so a caller can ask
// "does not exist?" through any number of layers. System errors keep their errno.
//
// Every error has a kind: what a caller may decide on (answer 404, refuse as too large, try the
// next source) without reading its message. A wrapping error has the kind of its cause unless it
// names one of its own; a system error takes its kind from its errno (errorKindOfErrno).
//
// Error is a value type, cheap to copy (the cause chain is shared and immutable) and safe to pass
// between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace wex {

enum class ErrorKind {
  Other,        // none of the below
  NotFound,     // a file, session, app or package that does not exist
  Invalid,      // input that breaks a rule: a malformed package, id, field or descriptor
  TooLarge,     // over a size or count limit
  NoSpace,      // the disk or the session budget has no room left
  Unavailable,  // a peer (the platform, the app store) did not answer or refused
  Cancelled,    // stopped on request
  Io,           // a system call failed for another reason
};

// The kind of a system error: ENOENT and ENOTDIR NotFound, EFBIG TooLarge, ENOSPC and EDQUOT
// NoSpace, ECANCELED Cancelled, 0 Other, every other errno Io.
ErrorKind errorKindOfErrno(int sysErrno);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno), kind_(errorKindOfErrno(sysErrno)) {}
  Error(ErrorKind kind, std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno), kind_(kind) {}

  // The full message, context of every layer included.
  const std::string& message() const { return message_; }
  // The errno of the system call at the bottom of the chain, 0 when there is none.
  int sysErrno() const;
  // The wrapped error, nullptr when this is the innermost one.
  const Error* cause() const { return cause_.get(); }
  // True when the innermost system error is ENOENT.
  bool isNotFound() const;
  // The kind of the outermost error of the chain that names one; Other when none does.
  ErrorKind kind() const;

  friend Error wrap(std::string_view context, Error cause);
  friend Error wrap(ErrorKind kind, std::string_view context, Error cause);

 private:
  std::string message_;
  int errno_ = 0;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// "context: <cause message>", keeping `cause` attached; the result has the cause's kind.
Error wrap(std::string_view context, Error cause);
// wrap with a kind of its own, for a layer that knows better what the failure means to its
// callers (a missing file that is an invalid package).
Error wrap(ErrorKind kind, std::string_view context, Error cause);

// An error for a failed system call: "<op> <path>: <reason>", for example
// "open /x/manifest.yml: no such file or directory". With an empty path: "<op>: <reason>".
Error systemError(std::string_view op, std::string_view path, int sysErrno);

// The reason text for an errno in lower case ("no such file or directory").
std::string errnoText(int sysErrno);

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace wex
