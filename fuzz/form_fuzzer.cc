// Form bodies of web requests as the handlers read them: the whole request goes through the HTTP
// library's request parser and multipart framing (from memory, in reads of sizes the input
// chooses), then through our readers: `readFormValues`, the part-by-part multipart reading of
// the upload handler, and `uploadFileName`.
//
// The first byte chooses the mode:
// - raw: the rest is the body of a request whose content type the second byte chooses (several
//   multipart boundaries, URL-encoded, none). Properties: no crash or leak; every file name that
//   `uploadFileName` accepts is "original_" followed by one path component without a NUL.
// - multipart / URL-encoded: the rest describes form fields (name, value, file name or none)
//   that the target writes as a well-formed body, escaping each byte in a way the input chooses.
//   Properties: `readFormValues` gives exactly the first value of each plain field; read part by
//   part, every part comes back with its name, file name and bytes.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "fuzz_util.h"
#include "web/context.h"
#include "web/form.h"

namespace {

using wex::fuzz::check;
using wex::fuzz::violated;

// Reads the next bytes of the fuzz input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return rest_.empty(); }
  uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view take(size_t n) {
    n = std::min(n, rest_.size());
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A connection in memory: reads hand out the request in pieces whose sizes cycle through
// `chunks`; the answer is kept.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(std::string request, std::vector<size_t> chunks)
      : request_(std::move(request)), chunks_(std::move(chunks)) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_.size() - pos_);
    if (!chunks_.empty()) n = std::min(n, chunks_[next_++ % chunks_.size()]);
    std::copy_n(request_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (answer_.size() < (size_t{1} << 16)) answer_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string request_;
  std::vector<size_t> chunks_;
  size_t pos_ = 0;
  size_t next_ = 0;
  std::string answer_;
};

// What the handler saw.
struct Part {
  std::string name;
  std::string filename;
  std::string data;
};
struct Seen {
  bool called = false;
  bool valuesRead = false;  // readFormValues ran (else the parts were read one by one)
  bool ok = false;
  std::map<std::string, std::string> values;
  std::vector<Part> parts;
};

// The server with one handler for every POST; `serve` runs one request from memory through the
// library's own request processing.
class FormServer : public httplib::Server {
 public:
  FormServer() {
    Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
      wex::web::Context ctx(req, res, &reader);
      seen_.called = true;
      if (readValues_) {
        seen_.valuesRead = true;
        auto values = wex::web::readFormValues(ctx);
        seen_.ok = values.has_value();
        if (values) seen_.values = std::move(*values);
      } else if (ctx.isMultipart()) {
        auto st = ctx.readMultipart(
            [&](const wex::web::FormPart& part) {
              seen_.parts.push_back({part.name, part.filename, {}});
              return true;
            },
            [&](const char* data, size_t len) {
              check(!seen_.parts.empty(), "part data before any part header");
              seen_.parts.back().data.append(data, len);
              return true;
            });
        seen_.ok = st == wex::web::Context::BodyStatus::kOk;
      }
      ctx.drainBody();
      res.status = 204;
    });
  }

  Seen serve(std::string request, std::vector<size_t> chunks, bool readValues) {
    seen_ = Seen();
    readValues_ = readValues;
    MemoryStream stream(std::move(request), std::move(chunks));
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    return std::move(seen_);
  }

 private:
  Seen seen_;
  bool readValues_ = false;
};

FormServer& server() {
  static FormServer* s = new FormServer();  // never destroyed: lives for the whole run
  return *s;
}

std::string request(std::string_view contentType, std::string_view body) {
  std::string out = "POST /upload HTTP/1.1\r\nHost: fuzz\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// The upload name of a file part: "original_" and one path component, without NUL, the last
// component of the name sent.
void checkUploadName(const std::string& sent) {
  auto name = wex::web::uploadFileName(sent);
  if (!name) {
    const bool onlySlashes =
        !sent.empty() && sent.find_first_not_of('/') == std::string::npos;
    check(sent.find('\0') != std::string::npos || onlySlashes,
          "an upload name refused without a NUL and with a path component", sent);
    return;
  }
  check(name->starts_with("original_"), "upload name without its prefix", *name);
  std::string_view component = std::string_view(*name).substr(9);
  check(component.find('/') == std::string_view::npos, "upload name holds a slash", *name);
  check(component.find('\0') == std::string_view::npos, "upload name holds a NUL", *name);
  check(*name != "." && *name != "..", "upload name is a dot entry", *name);
  // The last component: the sent name ends with it, apart from trailing slashes.
  std::string_view trimmed = sent;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    check(component == ".", "an empty upload name is not the current folder", *name);
  } else {
    check(trimmed.ends_with(component) &&
              (trimmed.size() == component.size() ||
               trimmed[trimmed.size() - component.size() - 1] == '/'),
          "upload name is not the last component of the name sent", sent + " -> " + *name);
  }
}

// Read sizes: empty for whole reads (what the service's connections give the library: every
// read is filled), else sizes of 80 bytes and more. The library's parser (cpp-httplib 0.11.4)
// needs the first boundary line whole in its first read: it drops a partly received one and
// refuses the form. Its boundary lines here are shorter than 80 bytes.
std::vector<size_t> chunkSizes(Input& in) {
  std::vector<size_t> chunks;
  uint8_t n = in.byte() % 4;
  for (uint8_t i = 0; i < n; ++i) chunks.push_back(80 + in.byte() % 64);
  return chunks;
}

void rawMode(Input& in) {
  static const char* const kTypes[] = {
      "multipart/form-data; boundary=b",
      "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
      "multipart/form-data; boundary=\"quoted b\"",
      "multipart/form-data; boundary=",
      "multipart/form-data",
      "application/x-www-form-urlencoded",
      "application/x-www-form-urlencoded; charset=utf-8",
      "text/plain",
      "",
  };
  const uint8_t sel = in.byte();
  std::string_view type = kTypes[(sel & 0x7F) % std::size(kTypes)];
  std::vector<size_t> chunks = chunkSizes(in);
  Seen seen = server().serve(request(type, in.rest()), std::move(chunks), (sel & 0x80) != 0);
  check(seen.called, "the handler was not reached");
  for (const Part& part : seen.parts) {
    if (!part.filename.empty()) checkUploadName(part.filename);
  }
  if (seen.valuesRead && seen.ok) {
    for (const auto& [name, value] : seen.values) {
      check(value.size() <= wex::web::kMaxFormMemory, "a value beyond the memory bound");
    }
  }
}

struct Field {
  std::string name;
  std::string value;
  bool file = false;
  std::string filename;
};

// Field texts from the input: a length byte, then that many bytes.
std::string text(Input& in, size_t max) { return std::string(in.take(in.byte() % (max + 1))); }

// Quote, CR and LF cannot stand inside a quoted header parameter.
std::string headerSafe(std::string s) {
  for (char& c : s) {
    if (c == '"' || c == '\r' || c == '\n') c = '_';
  }
  return s;
}

std::vector<Field> fields(Input& in) {
  std::vector<Field> out;
  while (!in.empty() && out.size() < 16) {
    Field f;
    uint8_t flags = in.byte();
    f.name = text(in, 24);
    f.value = text(in, 200);
    if (flags & 1) {
      f.file = true;
      f.filename = text(in, 40);
    }
    out.push_back(std::move(f));
  }
  return out;
}

void multipartMode(Input& in) {
  const uint8_t opts = in.byte();
  std::vector<size_t> chunks = chunkSizes(in);
  std::vector<Field> fs = fields(in);
  if (fs.empty()) return;  // a multipart body holds at least one part
  for (Field& f : fs) {
    f.name = headerSafe(std::move(f.name));
    f.filename = headerSafe(std::move(f.filename));
    // An empty file name is a plain value to the form reader.
    if (f.file && f.filename.empty()) f.file = false;
  }
  // A boundary that occurs in no value.
  std::string boundary = "wexB";
  for (int n = 0;; ++n) {
    std::string candidate = boundary + std::to_string(n);
    bool used = std::any_of(fs.begin(), fs.end(), [&](const Field& f) {
      return f.value.find(candidate) != std::string::npos;
    });
    if (!used) {
      boundary = candidate;
      break;
    }
  }
  std::string body;
  // A preamble only with whole reads: after a preamble the first boundary line could arrive in
  // pieces (see chunkSizes). Browsers send no preamble.
  if ((opts & 2) && chunks.empty()) body += "preamble text\r\n";
  for (const Field& f : fs) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.file) body += "; filename=\"" + f.filename + "\"";
    body += "\r\n";
    if (f.file && (opts & 4)) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + f.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  const bool readValues = (opts & 1) != 0;
  Seen seen = server().serve(request("multipart/form-data; boundary=" + boundary, body),
                             std::move(chunks), readValues);
  check(seen.called, "the handler was not reached");
  check(seen.ok, "a well-formed multipart body was refused", body);
  if (readValues) {
    std::map<std::string, std::string> want;
    for (const Field& f : fs) {
      if (!f.file) want.emplace(f.name, f.value);
    }
    check(seen.values == want, "form values differ from the fields sent", body);
    return;
  }
  if (seen.parts.size() != fs.size()) {
    std::string got;
    for (const Part& p : seen.parts) got += p.name + " [" + p.filename + "]\n";
    violated("a different number of parts came back", got + "----\n" + body);
  }
  for (size_t i = 0; i < fs.size(); ++i) {
    const Part& got = seen.parts[i];
    check(got.name == fs[i].name, "a part's name changed", body);
    check(got.filename == (fs[i].file ? fs[i].filename : ""), "a part's file name changed", body);
    check(got.data == fs[i].value, "a part's bytes changed", body);
    if (!got.filename.empty()) checkUploadName(got.filename);
  }
}

// Escapes `s` for a URL-encoded body; `how` picks among the ways a client may write each byte.
std::string urlEncode(std::string_view s, uint8_t how) {
  static const char kHex[] = "0123456789ABCDEF0123456789abcdef";
  std::string out;
  unsigned i = 0;
  for (unsigned char c : s) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    const bool bit = ((how >> (i++ % 8)) & 1) != 0;
    if (safe && !bit) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && bit) {
      out.push_back('+');
    } else {
      const int base = (how & 0x80) ? 16 : 0;  // lower- or upper-case hex digits
      out.push_back('%');
      out.push_back(kHex[base + (c >> 4)]);
      out.push_back(kHex[base + (c & 15)]);
    }
  }
  return out;
}

void urlEncodedMode(Input& in) {
  const uint8_t how = in.byte();
  std::vector<size_t> chunks = chunkSizes(in);
  std::vector<Field> fs = fields(in);
  std::string body;
  std::map<std::string, std::string> want;
  for (const Field& f : fs) {
    if (!body.empty()) body += (how & 0x40) ? "&&" : "&";
    body += urlEncode(f.name, how) + "=" + urlEncode(f.value, static_cast<uint8_t>(how >> 1));
    want.emplace(f.name, f.value);
  }
  Seen seen = server().serve(request("application/x-www-form-urlencoded", body), std::move(chunks),
                             true);
  check(seen.called && seen.ok, "a well-formed URL-encoded body was refused", body);
  check(seen.values == want, "form values differ from the fields sent", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.byte() % 3) {
    case 0: rawMode(in); break;
    case 1: multipartMode(in); break;
    default: urlEncodedMode(in); break;
  }
  return 0;
}
