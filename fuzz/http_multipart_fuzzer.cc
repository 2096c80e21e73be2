// The HTTP layer's form reading: the streaming multipart parser and the form reader over it, fed
// in pieces whose sizes the input chooses.
//
// The first byte chooses the mode:
// - generated: the rest describes parts (name, file name or none, bytes, how each is written:
//   quoted or bare, filename* or not, extra header fields, blanks) and a preamble, an epilogue and
//   transport padding. The target writes them as a valid body under a boundary that occurs in
//   none of the bytes. Properties: the parser gives back exactly these parts, fed whole and in
//   pieces; the form reader keeps the first value of each text field, writes the first file part
//   of each kept field to disk with exactly its bytes, and is kTooLarge exactly when the values'
//   bound is one byte short of their total.
// - raw: the rest is a body under a boundary the input picks. Properties: no crash or leak; the
//   parser gives the same parts (header fields included) and the same outcome fed whole and in
//   pieces; when the body parses, the parts written again as a body parse to the same parts; the
//   form reader agrees with the parser on the outcome, the values and the spooled bytes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/form_reader.h"

namespace {

using wex::fuzz::check;
using wex::fuzz::Input;
using wex::fuzz::violated;
using wex::http::BodyPolicy;
using wex::http::BodyStatus;
using wex::http::Form;
using wex::http::FormReader;
using wex::http::Headers;
using wex::http::MultipartParser;

struct Part {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

struct Parsed {
  std::vector<Part> parts;
  bool fed = true;
  bool finished = false;
};

std::string show(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out + "\"";
}

std::string show(const Parsed& p, bool withHeaders) {
  std::string out = "fed " + std::to_string(p.fed) + " finished " + std::to_string(p.finished);
  for (const Part& part : p.parts) {
    out += "\n  part name " + show(part.name) + " filename " +
           (part.filename ? show(*part.filename) : "none") + " data " + show(part.data);
    if (withHeaders) {
      for (const auto& [k, v] : part.headers) out += "\n    " + show(k) + ": " + show(v);
    }
  }
  return out;
}

bool sameParts(const Parsed& a, const Parsed& b, bool withHeaders) {
  if (a.fed != b.fed || a.finished != b.finished || a.parts.size() != b.parts.size()) return false;
  for (size_t i = 0; i < a.parts.size(); ++i) {
    const Part& x = a.parts[i];
    const Part& y = b.parts[i];
    if (x.name != y.name || x.filename != y.filename || x.data != y.data) return false;
    if (withHeaders && x.headers != y.headers) return false;
  }
  return true;
}

// Feeds `body` in pieces whose sizes cycle through `chunks` (none: whole).
template <class Feed>
bool feedInPieces(const std::string& body, const std::vector<size_t>& chunks, Feed feed) {
  size_t pos = 0;
  size_t next = 0;
  while (pos < body.size()) {
    size_t n = body.size() - pos;
    if (!chunks.empty()) n = std::min(n, chunks[next++ % chunks.size()]);
    if (!feed(body.data() + pos, n)) return false;
    pos += n;
  }
  return true;
}

Parsed parse(const std::string& boundary, const std::string& body,
             const std::vector<size_t>& chunks) {
  Parsed out;
  MultipartParser parser(
      boundary,
      [&](const MultipartParser::Part& part) {
        Part p;
        for (const auto& field : part.headers) p.headers.push_back(field);
        p.name = part.name;
        p.filename = part.filename;
        out.parts.push_back(std::move(p));
        return true;
      },
      [&](const char* data, size_t len) {
        check(!out.parts.empty(), "data before any part");
        check(len > 0, "an empty piece of data");
        out.parts.back().data.append(data, len);
        return true;
      });
  out.fed = feedInPieces(body, chunks, [&](const char* d, size_t n) { return parser.feed(d, n); });
  out.finished = parser.finish();
  return out;
}

bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (n == 9 || s.size() - i <= n) return false;
    uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n + 1;
  }
  return true;
}

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
}

std::string quotedText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string percentEncoded(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
        c == '-' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

// A parameter that reads back as `value`: bare when it is a token and `bare` is asked for,
// "name*=" when it holds a line break (which no header line can hold), else quoted.
std::string param(const std::string& name, const std::string& value, bool bare, bool star) {
  if (star || value.find("\r\n") != std::string::npos) {
    check(isUtf8(value), "a value with a line break that is not UTF-8", show(value));
    return "; " + name + "*=UTF-8''" + percentEncoded(value);
  }
  if (bare && !value.empty() && std::all_of(value.begin(), value.end(), isTokenChar)) {
    return "; " + name + "=" + value;
  }
  return "; " + name + "=" + quotedText(value);
}

// A boundary of at least `base`'s characters whose delimiter occurs in none of `texts`.
std::string freeBoundary(std::string base, const std::vector<const std::string*>& texts) {
  for (int i = 0;; ++i) {
    std::string candidate = i == 0 ? base : base.substr(0, 60) + "=" + std::to_string(i);
    std::string delimiter = "\r\n--" + candidate;
    bool free = std::none_of(texts.begin(), texts.end(), [&](const std::string* t) {
      return t->find(delimiter) != std::string::npos;
    });
    if (free) return candidate;
  }
}

std::vector<size_t> readChunks(Input& in) {
  std::vector<size_t> chunks;
  size_t count = in.byte() % 5;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = in.byte();
    chunks.push_back(b < 128 ? b % 8 + 1 : static_cast<size_t>(b) * 4);
  }
  return chunks;
}

// The form reader's view of parts: the first value of each text field, the first file part of
// each kept field.
struct FormWant {
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, const Part*>> files;  // field, part
  size_t valueBytes = 0;
};

FormWant formWant(const std::vector<Part>& parts, const std::vector<std::string>& fields) {
  FormWant want;
  for (const Part& p : parts) {
    if (!p.filename) {
      want.values.emplace(p.name, p.data);
      want.valueBytes += p.data.size();
      continue;
    }
    bool kept = std::find(fields.begin(), fields.end(), p.name) != fields.end() &&
                std::none_of(want.files.begin(), want.files.end(),
                             [&](const auto& f) { return f.first == p.name; });
    if (kept) want.files.emplace_back(p.name, &p);
  }
  return want;
}

std::string readFile(const std::filesystem::path& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  } else {
    violated("a listed upload cannot be read", path.native());
  }
  return out;
}

struct FormRun {
  BodyStatus status;
  bool fed;
  Form form;
};

FormRun readForm(const std::string& contentType, const std::string& body, size_t maxValues,
                 const std::vector<std::string>& fields, const std::vector<size_t>& chunks) {
  static const std::filesystem::path spool = [] {
    std::filesystem::path dir = wex::fuzz::scratchDir() / "spool";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  FormRun run{BodyStatus::kOk, true, {}};
  Headers headers;
  headers.add("Content-Type", contentType);
  FormReader reader(headers, BodyPolicy::form(1 << 30, maxValues, fields, [] { return spool; }),
                    run.form);
  run.fed = feedInPieces(body, chunks, [&](const char* d, size_t n) { return reader.feed(d, n); });
  run.status = reader.finish();
  return run;
}

void removeUploads(const Form& form) {
  for (const auto& f : form.files) {
    if (!f.path.empty()) std::filesystem::remove(f.path);
  }
}

// Checks the form reader's values and files against what the parts say.
void checkForm(const FormRun& run, const FormWant& want, const std::string& context) {
  if (run.form.values != want.values) violated("form values differ", context);
  check(run.form.files.size() == want.files.size(), "a different number of kept files", context);
  for (size_t i = 0; i < want.files.size(); ++i) {
    const auto& f = run.form.files[i];
    const Part& p = *want.files[i].second;
    check(f.error.empty(), "a spool error", f.error);
    check(f.field == want.files[i].first && f.filename == *p.filename, "a kept file's names differ",
          context);
    check(f.size == p.data.size(), "a kept file's size differs", context);
    check(readFile(f.path) == p.data, "a kept file's bytes differ", context);
  }
}

const char kBoundaryChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";

void generatedMode(Input& in) {
  std::vector<size_t> chunks = readChunks(in);
  uint8_t flags = in.byte();
  std::string boundary;
  size_t boundaryLen = in.byte() % 70 + 1;
  for (size_t i = 0; i < boundaryLen; ++i) {
    boundary.push_back(kBoundaryChars[in.byte() % (sizeof kBoundaryChars - 1)]);
  }
  if (boundary.back() == ' ') boundary.back() = '_';
  std::string preamble((flags & 1) ? in.take(in.byte()) : "");
  std::string epilogue((flags & 2) ? in.take(in.byte()) : "");
  std::string padding = (flags & 4) ? std::string(flags >> 5, ' ') + "\t" : "";

  static const char* const kNames[] = {"file", "icon", "count", "", "file", "color", "v", "icon"};
  std::vector<Part> parts;
  std::vector<uint8_t> partFlags;
  while (!in.empty() && parts.size() < 12) {
    uint8_t pf = in.byte();
    Part p;
    uint8_t nameLen = in.byte();
    p.name = (nameLen & 0x80) ? kNames[nameLen & 7] : in.take(nameLen % 24);
    if (pf & 1) {
      uint8_t fileLen = in.byte();
      p.filename = (fileLen & 0x80) ? std::string("a.wex") : in.take(fileLen % 40);
    }
    // A header line cannot hold a CR: names lose theirs (a filename* keeps its line breaks).
    std::erase(p.name, '\r');
    bool star = (pf & 4) && p.filename && isUtf8(*p.filename);
    if (p.filename && !star) std::erase(*p.filename, '\r');
    size_t dataLen = in.byte();
    dataLen = dataLen << (in.byte() % 5);
    p.data = in.take(dataLen);
    parts.push_back(std::move(p));
    partFlags.push_back(star ? pf : pf & ~4);
  }

  std::string paddedPreamble = "\r\n" + preamble;
  std::vector<const std::string*> texts = {&paddedPreamble};
  for (const Part& p : parts) texts.push_back(&p.data);
  boundary = freeBoundary(boundary, texts);

  std::string body;
  if (!preamble.empty()) body += preamble + "\r\n";
  for (size_t i = 0; i < parts.size(); ++i) {
    Part& p = parts[i];
    uint8_t pf = partFlags[i];
    std::string sep = (pf & 64) ? " ; " : "; ";
    std::string disposition = (pf & 64) ? "form-data " : "form-data";
    disposition += param("name", p.name, pf & 2, false).replace(0, 2, sep);
    if (p.filename) {
      if ((pf & 4) && (pf & 8)) disposition += "; filename=\"fallback\\\\.wex\"";
      disposition += param("filename", *p.filename, pf & 2, pf & 4);
    }
    std::string headerName = (pf & 32) ? "content-disposition" : "Content-Disposition";
    body += "--" + boundary + padding + "\r\n";
    if (pf & 16) {
      body += "Content-Type: application/octet-stream\r\n";
      p.headers.emplace_back("Content-Type", "application/octet-stream");
    }
    body += headerName + ":" + ((pf & 128) ? "\t " : " ") + disposition + " \r\n";
    p.headers.emplace_back(headerName, disposition);
    if (pf & 16) {
      body += "X-Extra:  " + std::to_string(i) + "\r\n";
      p.headers.emplace_back("X-Extra", std::to_string(i));
    }
    body += "\r\n" + p.data + "\r\n";
  }
  body += "--" + boundary + "--" + epilogue;

  Parsed want{parts, true, true};
  Parsed whole = parse(boundary, body, {});
  if (!sameParts(whole, want, true)) {
    violated("the parts differ from those written",
             "body " + show(body) + "\nwant " + show(want, true) + "\ngot " + show(whole, true));
  }
  Parsed pieces = parse(boundary, body, chunks);
  if (!sameParts(pieces, want, true)) {
    violated("the parts differ when fed in pieces",
             "body " + show(body) + "\nwant " + show(want, true) + "\ngot " + show(pieces, true));
  }

  const std::string contentType = "multipart/form-data; boundary=" + quotedText(boundary);
  const std::vector<std::string> fields = {"file", "icon"};
  FormWant formWanted = formWant(parts, fields);
  FormRun run = readForm(contentType, body, formWanted.valueBytes, fields, chunks);
  check(run.status == BodyStatus::kOk && run.fed, "the form reader refused a valid body",
        show(body));
  check(run.form.multipart, "a multipart body not taken as one");
  checkForm(run, formWanted, show(body));
  removeUploads(run.form);
  if (formWanted.valueBytes > 0) {
    FormRun over = readForm(contentType, body, formWanted.valueBytes - 1, {}, chunks);
    check(over.status == BodyStatus::kTooLarge && !over.fed && over.form.values.empty(),
          "values one byte above their bound are not kTooLarge", show(body));
    check(over.form.files.empty(), "a file kept for no field");
  }
}

void rawMode(Input& in) {
  std::vector<size_t> chunks = readChunks(in);
  std::string boundary;
  switch (in.byte() % 4) {
    case 0: boundary = "b"; break;
    case 1: boundary = "wexboundary7d93f1"; break;
    case 2: boundary = in.take(in.byte() % 72); break;  // any bytes, possibly too long or empty
    default: boundary = "--"; break;
  }
  std::string body(in.rest());

  Parsed whole = parse(boundary, body, {});
  Parsed pieces = parse(boundary, body, chunks);
  if (!sameParts(whole, pieces, true)) {
    violated("the parts differ when fed in pieces",
             "whole " + show(whole, true) + "\npieces " + show(pieces, true));
  }
  check(whole.fed || !whole.finished, "finished after a refused feed");
  if (boundary.empty()) check(!whole.fed || (body.empty() && !whole.finished), "no boundary");

  if (whole.finished) {
    std::vector<const std::string*> texts;
    for (const Part& p : whole.parts) texts.push_back(&p.data);
    std::string again = freeBoundary("again", texts);
    std::string rebuilt;
    for (const Part& p : whole.parts) {
      std::string disposition = "form-data" + param("name", p.name, false, false);
      if (p.filename) disposition += param("filename", *p.filename, false, false);
      rebuilt += "--" + again + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + p.data +
                 "\r\n";
    }
    rebuilt += "--" + again + "--\r\n";
    Parsed reparsed = parse(again, rebuilt, chunks);
    if (!sameParts(whole, reparsed, false)) {
      violated("the parts written again parse differently",
               "first " + show(whole, false) + "\nagain " + show(reparsed, false));
    }
  }

  // The form reader takes the same body under the same boundary, if the header can carry it.
  if (boundary.empty() || boundary.size() > 70 ||
      boundary.find_first_of(std::string_view("\r\n\"\\\0", 5)) != std::string::npos) {
    return;
  }
  const std::vector<std::string> fields = {"file"};
  FormRun run = readForm("multipart/form-data; boundary=" + quotedText(boundary), body, 1 << 20,
                         fields, chunks);
  BodyStatus expected = !whole.fed || !whole.finished ? BodyStatus::kBroken : BodyStatus::kOk;
  FormWant want = formWant(whole.parts, fields);
  if (want.valueBytes > (1 << 20)) expected = BodyStatus::kTooLarge;
  check(run.status == expected, "the form reader's outcome differs from the parser's",
        show(whole, false));
  check(run.fed == whole.fed || expected == BodyStatus::kTooLarge, "feed results differ");
  if (expected == BodyStatus::kOk) {
    checkForm(run, want, show(whole, false));
  } else {
    check(run.form.values.empty(), "values kept from a refused body");
  }
  removeUploads(run.form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (in.byte() % 2 == 0) {
    generatedMode(in);
  } else {
    rawMode(in);
  }
  return 0;
}
