// The HTTP status of a failure, decided in one place from the error's kind.
//
// Most routes answer every failure 500; a route answers a failure with the status of its kind
// only where its contract names that status, so each call lists the kinds its route answers.
#pragma once

#include <initializer_list>

#include "base/error.h"

namespace wex::web {

// The status of a kind: NotFound 404, Invalid 400, Cancelled 409 (a run stopped at the user's
// request), TooLarge 413, NoSpace 507 (the sessions' disk budget or the disk is full),
// Unavailable 503; Other and Io 500.
int statusOfKind(ErrorKind kind);

// statusOfKind(error.kind()) when the route answers that kind (`answered`), else `otherwise`.
int statusFor(const Error& error, std::initializer_list<ErrorKind> answered, int otherwise = 500);

// The answer to a session id or file name refused by the session path check (isRefusedPathValue):
// the request names something outside the sessions, which is forbidden rather than malformed.
inline constexpr int kRefusedPathStatus = 403;

}  // namespace wex::web
