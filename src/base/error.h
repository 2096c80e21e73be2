// Error values and Result<T>, the return type of every operation that can fail.
//
// An Error holds a message and, optionally, the error it wraps (its cause). A layer that adds
// context wraps the lower error: wrap("failed to read manifest.yml", cause) has the message
// "failed to read manifest.yml: <cause message>" and keeps `cause` reachable, so a caller can ask
// "does not exist?" through any number of layers. System errors keep their errno.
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

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // The full message, context of every layer included.
  const std::string& message() const { return message_; }
  // The errno of the system call at the bottom of the chain, 0 when there is none.
  int sysErrno() const;
  // The wrapped error, nullptr when this is the innermost one.
  const Error* cause() const { return cause_.get(); }
  // True when the innermost system error is ENOENT.
  bool isNotFound() const;

  friend Error wrap(std::string_view context, Error cause);

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// "context: <cause message>", keeping `cause` attached.
Error wrap(std::string_view context, Error cause);

// An error for a failed system call: "<op> <path>: <reason>", for example
// "open /x/manifest.yml: no such file or directory". With an empty path: "<op>: <reason>".
Error systemError(std::string_view op, std::string_view path, int sysErrno);

// The reason text for an errno in lower case ("no such file or directory").
std::string errnoText(int sysErrno);

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace wex
