#include "http/form_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/url.h"
#include "base/utf8.h"

namespace wex::http {
namespace {

// The most a part's header block may hold, its closing empty line included.
constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
// The longest boundary a multipart body may use.
constexpr size_t kMaxBoundaryBytes = 70;
// Kept file parts reach the disk in writes of this size.
constexpr size_t kSpoolBufferBytes = size_t{1} << 20;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes an extended parameter value, "UTF-8'en'%E5%90%8D": the charset (UTF-8, US-ASCII or
// ISO-8859-1, which becomes UTF-8), an ignored language, then percent-encoded bytes. None when
// the charset is another one or the bytes are not of it.
std::optional<std::string> decodeExtendedValue(std::string_view value) {
  size_t q1 = value.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = value.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(value.substr(0, q1));
  std::string_view encoded = value.substr(q2 + 1);
  std::string bytes;
  if (!percentDecode(encoded, false, bytes)) return std::nullopt;
  if (charset == "utf-8") {
    if (!isUtf8(bytes)) return std::nullopt;
    return bytes;
  }
  if (charset == "us-ascii") {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    return bytes;
  }
  if (charset == "iso-8859-1") {
    std::string out;
    for (char c : bytes) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out.push_back(c);
      } else {
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    return out;
  }
  return std::nullopt;
}

// What a backslash in a quoted string does. Header fields written by HTTP software follow the
// quoted-pair rule (a backslash escapes the next character). Browsers write the file names of
// form parts without escaping backslashes (they percent-encode a quote instead), so there a
// backslash escapes only a quote or a backslash, and a name like "dir\..\x.wex" stays as sent;
// when even that leaves the quotes unbalanced ("dir\"), every backslash is taken as text.
enum class Backslash { kEscapesAny, kEscapesQuote, kText };

struct RawParam {
  std::string name;  // lower case, "*" kept
  std::string value;
};

// A header value "token[/token] *(OWS ";" OWS [name OWS "=" OWS (token / quoted-string)])".
struct HeaderValue {
  std::string type;
  std::vector<RawParam> params;
};

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skipBlanks() {
    while (!atEnd() && isBlank(s_[i_])) ++i_;
  }
  bool consume(char c) {
    if (atEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  std::string_view token() {
    size_t begin = i_;
    while (!atEnd() && isTokenChar(s_[i_])) ++i_;
    return s_.substr(begin, i_ - begin);
  }
  // At an opening quote: the unquoted text, or none when the closing quote is missing.
  std::optional<std::string> quoted(Backslash backslash) {
    ++i_;
    std::string out;
    while (!atEnd()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\' && backslash != Backslash::kText && !atEnd()) {
        char next = s_[i_];
        if (backslash == Backslash::kEscapesAny || next == '"' || next == '\\') {
          out.push_back(next);
          ++i_;
          continue;
        }
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<HeaderValue> parseHeaderValue(std::string_view text, bool withSubtype,
                                            Backslash backslash) {
  Scanner in(text);
  HeaderValue out;
  in.skipBlanks();
  std::string_view type = in.token();
  if (type.empty()) return std::nullopt;
  out.type = lower(type);
  if (withSubtype) {
    if (!in.consume('/')) return std::nullopt;
    std::string_view subtype = in.token();
    if (subtype.empty()) return std::nullopt;
    out.type += "/" + lower(subtype);
  }
  for (;;) {
    in.skipBlanks();
    if (in.atEnd()) break;
    if (!in.consume(';')) return std::nullopt;
    in.skipBlanks();
    // An empty parameter (";;" or a trailing ";") is allowed.
    if (in.atEnd() || in.peek() == ';') continue;
    std::string_view name = in.token();
    if (name.empty()) return std::nullopt;
    in.skipBlanks();
    if (!in.consume('=')) return std::nullopt;
    in.skipBlanks();
    RawParam param{lower(name), {}};
    if (!in.atEnd() && in.peek() == '"') {
      auto value = in.quoted(backslash);
      if (!value) return std::nullopt;
      param.value = std::move(*value);
    } else {
      std::string_view value = in.token();
      if (value.empty()) return std::nullopt;
      param.value = std::string(value);
    }
    out.params.push_back(std::move(param));
  }
  return out;
}

// The parameters by name: "name*" decoded into "name" and preferred to a plain "name" when it
// decodes. A "name*" that does not decode stands for an empty value when there is no plain one.
// None when a name repeats.
std::optional<std::map<std::string, std::string>> resolveParams(std::vector<RawParam> raw) {
  std::set<std::string> seen;
  for (const RawParam& p : raw) {
    if (!seen.insert(p.name).second) return std::nullopt;
  }
  std::map<std::string, std::string> plain;
  std::map<std::string, std::optional<std::string>> extended;
  for (RawParam& p : raw) {
    if (p.name.size() > 1 && p.name.back() == '*') {
      extended[p.name.substr(0, p.name.size() - 1)] = decodeExtendedValue(p.value);
    } else {
      plain[p.name] = std::move(p.value);
    }
  }
  for (auto& [name, value] : extended) {
    if (value) {
      plain[name] = std::move(*value);
    } else {
      plain.try_emplace(name);
    }
  }
  return plain;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view value) {
  auto parsed = parseHeaderValue(value, true, Backslash::kEscapesAny);
  if (!parsed) return std::nullopt;
  auto params = resolveParams(std::move(parsed->params));
  if (!params) return std::nullopt;
  return MediaType{std::move(parsed->type), std::move(*params)};
}

namespace {

// A quote inside a quoted file name that the client did not escape ('filename="q"b.wex"', as
// some scripted clients send it) leaves the header unparsable; when the file name is the last
// parameter, it runs to the last quote of the header, and the rest is read as usual.
std::optional<ContentDisposition> withLastFilenameUnescaped(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() < 2 || value.back() != '"') return std::nullopt;
  size_t at = std::string_view::npos;
  for (size_t i = value.find(';'); i != std::string_view::npos; i = value.find(';', i + 1)) {
    std::string_view rest = value.substr(i + 1);
    size_t blanks = rest.find_first_not_of(" \t");
    if (blanks == std::string_view::npos) break;
    rest.remove_prefix(blanks);
    if (rest.size() >= 10 && iequals(rest.substr(0, 10), "filename=\"")) at = i;
  }
  if (at == std::string_view::npos) return std::nullopt;
  auto head = parseHeaderValue(value.substr(0, at), false, Backslash::kEscapesQuote);
  if (!head) return std::nullopt;
  auto params = resolveParams(std::move(head->params));
  if (!params || params->count("filename") != 0) return std::nullopt;
  const size_t open = value.find('"', at);
  if (open + 1 >= value.size()) return std::nullopt;  // the last quote is the opening one
  std::string_view quoted = value.substr(open + 1, value.size() - open - 2);
  ContentDisposition out;
  out.type = std::move(head->type);
  if (auto it = params->find("name"); it != params->end()) out.name = std::move(it->second);
  out.filename = std::string(quoted);
  return out;
}

}  // namespace

std::optional<ContentDisposition> parseContentDisposition(std::string_view value) {
  auto parsed = parseHeaderValue(value, false, Backslash::kEscapesQuote);
  if (!parsed) parsed = parseHeaderValue(value, false, Backslash::kText);
  if (!parsed) return withLastFilenameUnescaped(value);
  auto params = resolveParams(std::move(parsed->params));
  if (!params) return std::nullopt;
  ContentDisposition out;
  out.type = std::move(parsed->type);
  if (auto it = params->find("name"); it != params->end()) out.name = std::move(it->second);
  if (auto it = params->find("filename"); it != params->end()) out.filename = std::move(it->second);
  return out;
}

// ---------------------------------------------------------------------------------------------
// MultipartParser

struct MultipartParser::State {
  enum class Step {
    kPreamble,        // before the first delimiter: dropped
    kAfterDelimiter,  // past "\r\n--boundary": "--", or transport padding and CRLF
    kHeaders,         // a part's header block
    kData,            // a part's bytes, up to the next delimiter
    kEpilogue,        // past the close delimiter: dropped
    kFailed,
  };
  enum class Tail { kStart, kDash, kPadding, kCr };

  std::string delimiter;  // "\r\n--" + boundary
  std::function<bool(const Part&)> onPart;
  std::function<bool(const char*, size_t)> onData;
  Step step = Step::kPreamble;
  Tail tail = Tail::kStart;
  // Preamble and data: the last bytes seen, which may be the start of a delimiter. The body
  // begins as if after a line break, so that a delimiter on its first line is found like any
  // other.
  std::string held = "\r\n";
  std::string scratch;
  std::string headerBlock;

  bool fail() {
    step = Step::kFailed;
    return false;
  }

  // Hands part bytes to onData (preamble bytes go nowhere).
  bool emit(const char* data, size_t len) {
    if (step != Step::kData || len == 0) return true;
    return onData(data, len) || fail();
  }

  // The length of the longest end of `s` that is a proper start of the delimiter.
  size_t heldLength(std::string_view s) const {
    size_t max = std::min(s.size(), delimiter.size() - 1);
    for (size_t start = s.size() - max; start < s.size(); ++start) {
      const void* cr = std::memchr(s.data() + start, '\r', s.size() - start);
      if (cr == nullptr) return 0;
      start = static_cast<size_t>(static_cast<const char*>(cr) - s.data());
      if (s.substr(start) == std::string_view(delimiter).substr(0, s.size() - start)) {
        return s.size() - start;
      }
    }
    return 0;
  }

  void delimiterFound() {
    held.clear();
    step = Step::kAfterDelimiter;
    tail = Tail::kStart;
  }

  // Preamble and data: passes on the bytes known not to start a delimiter.
  std::string_view scan(std::string_view in) {
    const size_t n = delimiter.size();
    if (!held.empty()) {
      size_t heldBefore = held.size();
      size_t take = std::min(in.size(), n);
      scratch.assign(held).append(in.substr(0, take));
      size_t pos = scratch.find(delimiter);
      if (pos != std::string::npos) {
        if (!emit(scratch.data(), pos)) return {};
        delimiterFound();
        return in.substr(pos + n - heldBefore);
      }
      if (take == n) {
        // A delimiter that began in the held bytes would have ended within `scratch`.
        if (!emit(held.data(), held.size())) return {};
        held.clear();
        return in;
      }
      size_t keep = heldLength(scratch);
      if (!emit(scratch.data(), scratch.size() - keep)) return {};
      held.assign(scratch, scratch.size() - keep, keep);
      return {};
    }
    size_t pos = in.find(delimiter);
    if (pos != std::string_view::npos) {
      if (!emit(in.data(), pos)) return {};
      delimiterFound();
      return in.substr(pos + n);
    }
    size_t keep = heldLength(in);
    if (!emit(in.data(), in.size() - keep)) return {};
    held.assign(in.substr(in.size() - keep));
    return {};
  }

  std::string_view afterDelimiter(std::string_view in) {
    while (!in.empty()) {
      char c = in.front();
      in.remove_prefix(1);
      switch (tail) {
        case Tail::kStart:
          if (c == '-') {
            tail = Tail::kDash;
          } else if (isBlank(c)) {
            tail = Tail::kPadding;
          } else if (c == '\r') {
            tail = Tail::kCr;
          } else {
            fail();
            return {};
          }
          break;
        case Tail::kDash:
          if (c != '-') {
            fail();
            return {};
          }
          step = Step::kEpilogue;
          return in;
        case Tail::kPadding:
          if (c == '\r') {
            tail = Tail::kCr;
          } else if (!isBlank(c)) {
            fail();
            return {};
          }
          break;
        case Tail::kCr:
          if (c != '\n') {
            fail();
            return {};
          }
          step = Step::kHeaders;
          headerBlock.clear();
          return in;
      }
    }
    return in;
  }

  std::string_view headers(std::string_view in) {
    size_t before = headerBlock.size();
    headerBlock.append(in.substr(0, kMaxPartHeaderBytes - before));
    size_t end = std::string::npos;
    if (headerBlock.size() >= 2 && headerBlock.compare(0, 2, "\r\n") == 0) {
      end = 2;  // no header fields
    } else {
      size_t pos = headerBlock.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (pos != std::string::npos) end = pos + 4;
    }
    if (end == std::string::npos) {
      if (headerBlock.size() >= kMaxPartHeaderBytes) fail();
      return {};
    }
    in.remove_prefix(end - before);
    headerBlock.resize(end);
    if (!startPart()) return {};
    return in;
  }

  bool startPart() {
    Part part;
    std::string_view lines(headerBlock);
    lines.remove_suffix(2);  // the empty line
    while (!lines.empty()) {
      size_t eol = lines.find("\r\n");
      std::string_view line = lines.substr(0, eol);
      lines.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return fail();
      part.headers.add(std::string(line.substr(0, colon)),
                       std::string(trimBlanks(line.substr(colon + 1))));
    }
    if (const std::string* value = part.headers.find("Content-Disposition")) {
      if (auto disposition = parseContentDisposition(*value)) {
        part.name = disposition->name.value_or("");
        part.filename = std::move(disposition->filename);
      }
    }
    headerBlock.clear();
    step = Step::kData;
    held.clear();
    return onPart(part) || fail();
  }
};

MultipartParser::MultipartParser(std::string boundary, std::function<bool(const Part&)> onPart,
                                 std::function<bool(const char*, size_t)> onData)
    : state_(std::make_unique<State>()) {
  state_->delimiter = "\r\n--" + boundary;
  state_->onPart = std::move(onPart);
  state_->onData = std::move(onData);
  if (boundary.empty()) state_->step = State::Step::kFailed;
}

MultipartParser::~MultipartParser() = default;

bool MultipartParser::feed(const char* data, size_t len) {
  using Step = State::Step;
  State& s = *state_;
  std::string_view in(data, len);
  while (!in.empty() && s.step != Step::kFailed) {
    switch (s.step) {
      case Step::kPreamble:
      case Step::kData: in = s.scan(in); break;
      case Step::kAfterDelimiter: in = s.afterDelimiter(in); break;
      case Step::kHeaders: in = s.headers(in); break;
      case Step::kEpilogue: in = {}; break;
      case Step::kFailed: break;
    }
  }
  return s.step != Step::kFailed;
}

bool MultipartParser::finish() { return state_->step == State::Step::kEpilogue; }

// ---------------------------------------------------------------------------------------------
// FormReader

struct FormReader::State {
  enum class Kind { kMultipart, kUrlEncoded, kOther };
  // Where the bytes of the current part go.
  enum class Sink { kNone, kValue, kRepeatedValue, kFile, kDropped };

  BodyPolicy policy;
  Form& out;
  Kind kind = Kind::kOther;
  BodyStatus status = BodyStatus::kOk;
  bool finished = false;

  std::unique_ptr<MultipartParser> parser;
  Sink sink = Sink::kNone;
  std::string* value = nullptr;
  size_t valueBytes = 0;
  std::set<std::string> keptFields;

  // The kept file part being written: its entry in out.files, its descriptor (-1 when it could
  // not be opened or a write failed) and the bytes not yet written.
  size_t fileIndex = 0;
  int fd = -1;
  std::unique_ptr<char[]> buffer;
  size_t buffered = 0;

  std::string body;  // a URL-encoded body
  std::function<void()> onFileStart;

  State(const BodyPolicy& p, Form& o) : policy(p), out(o) {}

  bool onPart(const MultipartParser::Part& part) {
    closeFile();
    if (part.filename) {
      bool wanted = std::find(policy.fileFields.begin(), policy.fileFields.end(), part.name) !=
                    policy.fileFields.end();
      if (wanted && keptFields.insert(part.name).second) {
        if (onFileStart) onFileStart();
        openFile(part.name, *part.filename);
      } else {
        sink = Sink::kDropped;
      }
      return true;
    }
    auto [it, inserted] = out.values.try_emplace(part.name);
    value = &it->second;
    sink = inserted ? Sink::kValue : Sink::kRepeatedValue;
    return true;
  }

  bool onData(const char* data, size_t len) {
    switch (sink) {
      case Sink::kValue:
      case Sink::kRepeatedValue:
        // Repeated values are dropped but still count: the bound is on what the client sends.
        if (len > policy.maxValueBytes - valueBytes) {
          status = BodyStatus::kTooLarge;
          return false;
        }
        valueBytes += len;
        if (sink == Sink::kValue) value->append(data, len);
        return true;
      case Sink::kFile: writeFile(data, len); return true;
      case Sink::kNone:
      case Sink::kDropped: return true;
    }
    return true;
  }

  void openFile(const std::string& field, const std::string& filename) {
    FormFile file;
    file.field = field;
    file.filename = filename;
    std::filesystem::path dir = policy.spoolDir ? policy.spoolDir() : std::filesystem::path();
    if (dir.empty()) {
      file.error = "no folder to write the upload into";
    } else {
      // A name already taken (by chance, or by someone else's file) is never opened.
      int err = 0;
      std::filesystem::path path;
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        path = dir / (".upload-" + generateID() + ".part");
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        err = errno;
        if (fd < 0 && err != EEXIST) break;
      }
      if (fd < 0) {
        file.error = systemError("open", path.native(), err).message();
      } else {
        file.path = path;
        if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kSpoolBufferBytes);
        buffered = 0;
      }
    }
    out.files.push_back(std::move(file));
    fileIndex = out.files.size() - 1;
    sink = Sink::kFile;
  }

  void writeFile(const char* data, size_t len) {
    out.files[fileIndex].size += len;
    while (len > 0 && fd >= 0) {
      size_t n = std::min(len, kSpoolBufferBytes - buffered);
      std::memcpy(buffer.get() + buffered, data, n);
      buffered += n;
      data += n;
      len -= n;
      if (buffered == kSpoolBufferBytes) flushFile();
    }
  }

  // Writes the buffered bytes; on failure records why, closes the file and drops the rest of
  // the part.
  void flushFile() {
    size_t done = 0;
    while (done < buffered && fd >= 0) {
      ssize_t n = ::write(fd, buffer.get() + done, buffered - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        FormFile& file = out.files[fileIndex];
        file.error = systemError("write", file.path.native(), err).message();
        ::close(fd);
        fd = -1;
        break;
      }
      done += static_cast<size_t>(n);
    }
    buffered = 0;
  }

  void closeFile() {
    if (fd >= 0) {
      flushFile();
      if (fd >= 0 && ::close(fd) != 0) {
        FormFile& file = out.files[fileIndex];
        file.error = systemError("close", file.path.native(), errno).message();
      }
      fd = -1;
    }
    sink = Sink::kNone;
  }
};

FormReader::FormReader(const Headers& requestHeaders, const BodyPolicy& policy, Form& out,
                       std::function<void()> onFileStart)
    : state_(std::make_unique<State>(policy, out)) {
  State& s = *state_;
  s.onFileStart = std::move(onFileStart);
  std::string contentType = requestHeaders.get("Content-Type");
  auto media = parseMediaType(contentType);
  // A type whose parameters do not parse still says what the body is meant to be.
  std::string type =
      media
          ? media->type
          : lower(trimBlanks(
                std::string_view(contentType).substr(0, std::string_view(contentType).find(';'))));
  if (type == "multipart/form-data") {
    s.kind = State::Kind::kMultipart;
    out.multipart = true;
    std::string boundary;
    if (media) {
      if (auto it = media->params.find("boundary"); it != media->params.end()) {
        boundary = it->second;
      }
    }
    if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) {
      s.status = BodyStatus::kBroken;
      return;
    }
    s.parser = std::make_unique<MultipartParser>(
        std::move(boundary), [&s](const MultipartParser::Part& part) { return s.onPart(part); },
        [&s](const char* data, size_t len) { return s.onData(data, len); });
  } else if (type == "application/x-www-form-urlencoded") {
    s.kind = State::Kind::kUrlEncoded;
  }
}

FormReader::~FormReader() { state_->closeFile(); }

bool FormReader::feed(const char* data, size_t len) {
  State& s = *state_;
  if (s.finished || s.status != BodyStatus::kOk) return false;
  switch (s.kind) {
    case State::Kind::kMultipart:
      if (!s.parser->feed(data, len)) {
        // The value bound sets its own status before it stops the parser.
        if (s.status == BodyStatus::kOk) s.status = BodyStatus::kBroken;
        s.closeFile();
        return false;
      }
      return true;
    case State::Kind::kUrlEncoded:
      if (len > s.policy.maxValueBytes - s.body.size()) {
        s.status = BodyStatus::kTooLarge;
        return false;
      }
      s.body.append(data, len);
      return true;
    case State::Kind::kOther: return true;
  }
  return true;
}

BodyStatus FormReader::finish() {
  State& s = *state_;
  if (s.finished) return s.status;
  s.finished = true;
  if (s.kind == State::Kind::kMultipart) {
    if (s.status == BodyStatus::kOk && !s.parser->finish()) s.status = BodyStatus::kBroken;
    s.closeFile();
  } else if (s.kind == State::Kind::kUrlEncoded && s.status == BodyStatus::kOk) {
    parseUrlEncoded(s.body, s.out.values);
  }
  std::string().swap(s.body);
  // Values are whole only when the body was: a handler never sees half of a form.
  if (s.status != BodyStatus::kOk) s.out.values.clear();
  return s.status;
}

}  // namespace wex::http
