/*
 * Turns error kinds into HTTP status numbers, with the caller's fallback for kinds it does not
 * list.
 */
#include "web/status.h"

#include <algorithm>

namespace wex::web {

int statusOfKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Invalid: return 400;
    case ErrorKind::TooLarge: return 413;
    case ErrorKind::NoSpace: return 507;
    case ErrorKind::Unavailable: return 503;
    case ErrorKind::Cancelled: return 409;
    case ErrorKind::Other:
    case ErrorKind::Io: return 500;
  }
  // Reached only by a value outside the cases above; without a default label, compilers can warn
  // about an unhandled kind.
  return 500;
}

int statusFor(const Error& error, std::initializer_list<ErrorKind> answered, int otherwise) {
  const ErrorKind kind = error.kind();
  if (std::find(answered.begin(), answered.end(), kind) == answered.end()) return otherwise;
  return statusOfKind(kind);
}

}  // namespace wex::web
