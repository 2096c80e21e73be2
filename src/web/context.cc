#include "web/context.h"

#include "platform/platform.h"
#include "web/connection.h"

namespace wex::web {

Context::Context(const httplib::Request& request, httplib::Response& response,
                 const httplib::ContentReader* reader)
    : req(request), res(response), reader_(reader) {}

const std::string& Context::param(const std::string& name) const {
  static const std::string kNone;
  auto it = params_.find(name);
  return it == params_.end() ? kNone : it->second;
}

std::string Context::query(const std::string& name) const {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

std::string Context::header(const std::string& name) const { return req.get_header_value(name); }

bool Context::hasBody() const {
  // A request without a length and without chunked framing has no body (cpp-httplib would
  // otherwise wait for the connection to close).
  std::string te = req.get_header_value("Transfer-Encoding");
  if (!te.empty() && te.find("chunked") != std::string::npos) return true;
  if (!req.has_header("Content-Length")) return false;
  return req.get_header_value("Content-Length") != "0";
}

Context::BodyStatus Context::streamBody(const std::function<bool(const char*, size_t)>& onData) {
  if (bodyTaken_) return BodyStatus::kOk;
  bodyTaken_ = true;
  if (reader_ == nullptr || !hasBody()) {
    if (!req.body.empty() && !onData(req.body.data(), req.body.size())) return BodyStatus::kBroken;
    return BodyStatus::kOk;
  }
  // The library's reader sets its own status when the body is refused; the handler's answer
  // (perhaps already given, when the body is drained after it) is the one that counts.
  const int answered = res.status;
  bool ok = (*reader_)([&](const char* data, size_t len) { return onData(data, len); });
  if (ok) return BodyStatus::kOk;
  bodyCut_ = true;
  const bool tooLarge = res.status == 413;
  res.status = answered;
  return tooLarge ? BodyStatus::kTooLarge : BodyStatus::kBroken;
}

Context::BodyStatus Context::readBody(std::string& out, size_t limit) {
  bool tooLarge = false;
  BodyStatus st = streamBody([&](const char* data, size_t len) {
    if (tooLarge) return true;  // discard the rest; the connection stays usable
    if (len > limit - out.size()) {
      tooLarge = true;
      out.clear();
      return true;
    }
    out.append(data, len);
    return true;
  });
  if (st == BodyStatus::kOk && tooLarge) return BodyStatus::kTooLarge;
  return st;
}

bool Context::isMultipart() const {
  if (!req.is_multipart_form_data()) return false;
  std::string type = req.get_header_value("Content-Type");
  return type.find("boundary=") != std::string::npos;
}

Context::BodyStatus Context::readMultipart(const std::function<bool(const FormPart&)>& onPart,
                                           const std::function<bool(const char*, size_t)>& onData) {
  if (bodyTaken_ || !isMultipart()) return BodyStatus::kBroken;
  bodyTaken_ = true;
  if (reader_ == nullptr || !hasBody()) return BodyStatus::kBroken;
  const int answered = res.status;  // see streamBody
  bool ok = (*reader_)(
      [&](const httplib::MultipartFormData& part) {
        return onPart(FormPart{part.name, part.filename});
      },
      [&](const char* data, size_t len) { return onData(data, len); });
  if (ok) return BodyStatus::kOk;
  bodyCut_ = true;
  BodyStatus st = res.status == 413 ? BodyStatus::kTooLarge : BodyStatus::kBroken;
  res.status = answered;
  return st;
}

void Context::drainBody() {
  if (bodyCut_) {
    // The rest of the body is still on the connection: it cannot carry another request.
    res.set_header("Connection", "close");
    closeConnectionAfterAnswer();
    return;
  }
  if (bodyTaken_ || reader_ == nullptr || !hasBody()) return;
  if (isMultipart()) {
    readMultipart([](const FormPart&) { return true; }, [](const char*, size_t) { return true; });
  } else {
    streamBody([](const char*, size_t) { return true; });
  }
}

void Context::json(int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(dumpJson(body), std::string(kJsonType));
}

void Context::jsonOrdered(int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(dumpJson(body), std::string(kJsonType));
}

void Context::text(int status, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), std::string(kTextType));
}

void Context::empty(int status) {
  res.status = status;
  res.body.clear();
}

void Context::redirect(int status, const std::string& location) {
  res.status = status;
  res.set_header("Location", location);
}

std::string dumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJson(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string getUID(const Context& ctx) { return wex::getUID(ctx.header("X-HC-User-ID")); }

}  // namespace wex::web
