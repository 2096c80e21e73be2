/*
 * Runs one HTTP GET through a libcurl easy handle and streams the response to the caller's
 * handlers. httpGet keeps a Transfer on its stack and gives it to curl as the write callback's
 * user data; onWrite announces the response through respond at the first body bytes, then passes
 * each piece to onData. The callback can only tell curl to abort, so the reason stays in the
 * Transfer, where httpGet looks before it judges curl's own result code.
 */
#include "platform/http_get.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace wex {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpGetHandlers* handlers = nullptr;
  bool responded = false;
  bool stopped = false;  // onResponse declined the body
  std::optional<Error> dataError;
};

bool respond(Transfer& t) {
  // Set before the handler runs, so that onResponse is called once even when it declines the body.
  t.responded = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (!t.handlers->onResponse(status, length < 0 ? -1 : static_cast<int64_t>(length))) {
    t.stopped = true;
    return false;
  }
  return true;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // Curl does not deliver the bodies of redirects it follows, so the first bytes seen here belong
  // to the final response.
  if (!t.responded && !respond(t)) return CURL_WRITEFUNC_ERROR;
  if (Status s = t.handlers->onData(std::string_view(data, bytes)); !s) {
    t.dataError = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

const char* envFirst(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

HttpGetOutcome httpGet(const std::string& url, const HttpGetHandlers& handlers) {
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpGetOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    outcome.error = Error("Get \"" + url + "\": cannot create an HTTP client");
    return outcome;
  }
  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Signals act on the whole process, so curl must not use them for timeouts while several threads
  // run requests.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A server that stops sending holds the request (and the user's page) only so long.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kHttpStallSeconds));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kHttpStallSeconds));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl reads http_proxy, HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy itself; the upper-case
  // HTTP_PROXY it leaves out on purpose, so it is passed here. Loopback targets never go through
  // a proxy.
  std::string noProxy;
  if (const char* v = envFirst("NO_PROXY", "no_proxy")) noProxy = std::string(v) + ",";
  noProxy += "localhost,127.0.0.1,::1";
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  if (startsWithNoCase(url, "http://")) {
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if ((lower == nullptr || *lower == '\0') && upper != nullptr && *upper != '\0') {
      curl_easy_setopt(c, CURLOPT_PROXY, upper);
    }
  }

  CURLcode rc = curl_easy_perform(c);
  // An abort by a handler also makes rc a write error, so both handler cases come before the rc
  // test; otherwise a declined body would be reported as a failure.
  if (t.dataError) {
    outcome.responded = true;
    outcome.error = std::move(t.dataError);
    return outcome;
  }
  if (t.stopped) {
    outcome.responded = true;
    return outcome;
  }
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    outcome.responded = t.responded;
    outcome.error = Error((t.responded ? "read \"" : "Get \"") + url + "\": " + reason);
    return outcome;
  }
  // The result is ignored: the transfer is over, so declining has nothing left to stop.
  if (!t.responded) respond(t);  // a response without a body
  outcome.responded = true;
  return outcome;
}

}  // namespace wex
