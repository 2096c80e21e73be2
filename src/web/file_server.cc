/*
 * Answers requests with file contents, including conditional requests, byte ranges and content
 * types. serveDiskFile opens and checks a file, wraps it in a FileSource and passes it to
 * serveContent, which tests the preconditions, picks the type, parses the ranges and lays the body
 * out as pieces. The library then pulls those pieces through a content provider after serveContent
 * has returned, so the provider shares ownership of all it reads from. The source's onDone
 * callback runs on the early answers as well as after a streamed one. The remaining functions
 * format and parse header values.
 */
#include "web/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/random.h"
#include "web/context.h"

namespace wex::web {
namespace {

// The most one provider call hands over, and the size of its read buffer.
constexpr size_t kChunk = 64 * 1024;
// How many leading bytes detectContentType looks at.
constexpr size_t kSniffLen = 512;

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text, not a copy.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign that fits int64_t.
bool parseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: at most 922337203685477580 * 10 + 9 is reached, which fits
    // uint64_t.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + d;
    if (v > (uint64_t{1} << 63)) return false;
  }
  // A magnitude of 2^63 is valid only with a minus sign.
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return false;
  // Negated while unsigned, because negating 2^63 as a signed value would overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// One stretch of an answer: literal bytes, or a range of the file.
struct Piece {
  std::string literal;
  // The offset is used only when fromFile is set; a literal piece is read from its own text.
  uint64_t fileOffset = 0;
  uint64_t length = 0;
  bool fromFile = false;
};

// The answer as a sequence of pieces. total is kept equal to the sum of their lengths, since it is
// announced as the content length and offsets are resolved against it.
struct Body {
  std::vector<Piece> pieces;
  uint64_t total = 0;
  void addText(std::string s) {
    total += s.size();
    Piece p;
    p.length = s.size();
    p.literal = std::move(s);
    pieces.push_back(std::move(p));
  }
  void addFile(uint64_t offset, uint64_t length) {
    total += length;
    pieces.push_back(Piece{{}, offset, length, true});
  }
};

// Go-style conditional request outcome.
enum class Cond { kNone, kTrue, kFalse };

// Tells an entity tag from a date in If-Range, where either may stand.
bool isEtagList(std::string_view v) {
  return !v.empty() && (v.front() == '"' || v.substr(0, 2) == "W/");
}

// kNone means there is no such header, and lets serveContent go on to If-Unmodified-Since.
Cond checkIfMatch(const Context& ctx) {
  std::string im = ctx.header("If-Match");
  if (im.empty()) return Cond::kNone;
  // We send no entity tags: only "*" can match.
  std::string_view rest = im;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view tag = trimSpace(rest.substr(0, comma));
    if (tag == "*") return Cond::kTrue;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Cond::kFalse;
}

// An unreadable date or an unknown modification time counts as no condition, not as a failed one.
Cond checkIfUnmodifiedSince(const Context& ctx, const std::optional<std::time_t>& mod) {
  std::string ius = ctx.header("If-Unmodified-Since");
  if (ius.empty() || !mod) return Cond::kNone;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse means the client's condition fails. Without entity tags only "*" can do that; a list of
// tags gives kTrue, which also keeps If-Modified-Since from being consulted.
Cond checkIfNoneMatch(const Context& ctx) {
  std::string inm = ctx.header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  std::string_view rest = inm;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view tag = trimSpace(rest.substr(0, comma));
    if (tag == "*") return Cond::kFalse;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Cond::kTrue;
}

bool isGetOrHead(const Context& ctx) { return ctx.req.method == "GET" || ctx.req.method == "HEAD"; }

Cond checkIfModifiedSince(const Context& ctx, const std::optional<std::time_t>& mod) {
  if (!isGetOrHead(ctx)) return Cond::kNone;
  std::string ims = ctx.header("If-Modified-Since");
  if (ims.empty() || !mod) return Cond::kNone;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::kNone;
  // Not modified when the file's time is at or before the client's date.
  return *mod <= *t ? Cond::kFalse : Cond::kTrue;
}

// kFalse makes serveContent ignore the Range header. Unlike the other date checks, doubt counts as
// a mismatch here: joining a range to an outdated partial copy would corrupt it, while sending the
// whole file is harmless.
Cond checkIfRange(const Context& ctx, const std::optional<std::time_t>& mod) {
  if (!isGetOrHead(ctx)) return Cond::kNone;
  std::string ir = ctx.header("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (isEtagList(ir)) return Cond::kFalse;  // we send no entity tags
  if (!mod) return Cond::kFalse;
  auto t = parseHttpDate(ir);
  if (!t) return Cond::kFalse;
  // Has to be the same second; an older file is a different one too.
  return *mod == *t ? Cond::kTrue : Cond::kFalse;
}

// The end is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234". The length
// must be at least 1, or the end would fall before the start.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Takes the callback out before calling it, so a second call does nothing.
void finish(FileSource& file) {
  if (file.onDone) {
    auto done = std::move(file.onDone);
    file.onDone = nullptr;
    done();
  }
}

// Makes 60 random hex digits, 15 from each of four numbers, which stays within the 70 characters a
// multipart boundary may have.
std::string hexBoundary() {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = randomUint64();
    for (int j = 0; j < 15; ++j) {
      out.push_back(kHex[v & 15]);
      v >>= 4;
    }
  }
  return out;
}

}  // namespace

// Looks only behind the last slash, so a dot in a folder name does not count, and only at the last
// extension: "a.tar.gz" is looked up as ".gz". An empty result sends serveContent to
// detectContentType.
std::string typeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = lower(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "";
}

// Guesses the type from leading bytes: markup first, then fixed signatures, then a scan for
// control bytes that decides between binary and plain text. Empty input ends up as plain text.
std::string detectContentType(std::string_view head) {
  if (head.size() > kSniffLen) head = head.substr(0, kSniffLen);
  // A head shorter than the signature compares unequal, so short files need no extra check.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  // Markup signatures may follow white space.
  std::string_view text = head;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static const std::string_view kHtml[] = {"<!DOCTYPE HTML",
                                           "<HTML",
                                           "<HEAD",
                                           "<SCRIPT",
                                           "<IFRAME",
                                           "<H1",
                                           "<DIV",
                                           "<FONT",
                                           "<TABLE",
                                           "<A",
                                           "<STYLE",
                                           "<TITLE",
                                           "<B",
                                           "<BODY",
                                           "<BR",
                                           "<P",
                                           "<!--"};
  for (std::string_view sig : kHtml) {
    if (text.size() <= sig.size()) continue;
    if (lower(text.substr(0, sig.size())) != lower(sig)) continue;
    // The tag name must end here, so "<article>" does not pass for "<A", and "<body>" fails at
    // "<B" but matches at its own entry.
    char next = text[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("BM")) return "image/bmp";
  // Signatures containing a zero byte need an explicit length; otherwise the view would end at
  // that byte.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) ||
      starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  // The size test must come first: substr throws when its start lies past the end.
  if (starts("RIFF") && head.size() >= 14 && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WAVE") return "audio/wave";
  if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OTTO")) return "font/otf";
  if (starts(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (starts("ttcf")) return "font/collection";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts(std::string_view("Rar!\x1A\x07\x00", 7)) ||
      starts(std::string_view("Rar!\x1A\x07\x01\x00", 8))) {
    return "application/x-rar-compressed";
  }
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Tab, line feed, form feed, carriage return and escape may occur in text; any other control
  // byte below 0x20 marks the data as binary.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The names come from fixed tables because strftime would follow the locale, while HTTP dates are
// in English and GMT.
std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Tries the three date forms HTTP allows, the current one first.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::string s(text);
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                 "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Cleared for each form, so a failed attempt leaves no fields behind for the next.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // The whole text must match; timegm reads the fields as UTC, where mktime would apply the
    // local zone.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Turns a Range header into offsets and lengths within `size`. For 1000 bytes, "bytes=0-499" gives
// {0, 500}, "bytes=900-2000" gives {900, 100} and "bytes=-200" gives {800, 200}. A syntax error
// anywhere rejects the whole header, while a range outside the file is merely left out.
std::vector<ByteRange> parseRange(std::string_view value, uint64_t size, RangeError& error) {
  error = RangeError::kNone;
  std::vector<ByteRange> out;
  if (value.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  if (value.substr(0, kPrefix.size()) != kPrefix) {
    error = RangeError::kInvalid;
    return {};
  }
  value.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = value.find(',');
    std::string_view part = trimSpace(value.substr(0, comma));
    // Empty list elements, as in "0-1,,5-6", are skipped.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) {
        error = RangeError::kInvalid;
        return {};
      }
      std::string_view first = trimSpace(part.substr(0, dash));
      std::string_view last = trimSpace(part.substr(dash + 1));
      if (first.empty()) {
        // The last `last` bytes.
        int64_t n = 0;
        if (last.empty() || last.front() == '-' || !parseInt64(last, n) || n < 0) {
          error = RangeError::kInvalid;
          return {};
        }
        // A suffix longer than the file means the whole file.
        uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(n), size);
        if (len == 0) {
          noOverlap = true;
        } else {
          out.push_back({size - len, len});
        }
      } else {
        int64_t start = 0;
        if (!parseInt64(first, start) || start < 0) {
          error = RangeError::kInvalid;
          return {};
        }
        if (static_cast<uint64_t>(start) >= size) {
          noOverlap = true;
        } else {
          // Does not wrap: size is above start here, so it is at least 1.
          uint64_t end = size - 1;
          if (!last.empty()) {
            int64_t e = 0;
            // With start not negative, this also rules out a negative end, which makes the cast
            // below valid.
            if (!parseInt64(last, e) || start > e) {
              error = RangeError::kInvalid;
              return {};
            }
            end = std::min<uint64_t>(static_cast<uint64_t>(e), size - 1);
          }
          out.push_back({static_cast<uint64_t>(start), end - static_cast<uint64_t>(start) + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // An error only when nothing is left; one usable range is enough to answer.
  if (noOverlap && out.empty()) error = RangeError::kNoOverlap;
  return out;
}

// Answers with `file`, whole or in part. The order of the checks matters: a failed precondition
// ends the request before the file is read, and If-Range must be settled before the ranges are
// parsed. Each early return calls finish, because the callback that otherwise runs onDone is
// registered only at the end.
void serveContent(Context& ctx, FileSource file) {
  httplib::Response& res = ctx.res;
  // Set first, so that the 304 and 412 answers carry it too.
  if (file.modTime) res.set_header("Last-Modified", httpDate(*file.modTime));

  // Preconditions.
  Cond c = checkIfMatch(ctx);
  // If-Match takes precedence: the date counts only when that header is absent.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(ctx, file.modTime);
  if (c == Cond::kFalse) {
    ctx.empty(412);
    finish(file);
    return;
  }
  Cond inm = checkIfNoneMatch(ctx);
  if (inm == Cond::kFalse ||
      (inm == Cond::kNone && checkIfModifiedSince(ctx, file.modTime) == Cond::kFalse)) {
    // 304 tells a reader that its copy is still good. For other methods a failed If-None-Match is
    // a failed precondition, hence 412.
    ctx.empty(isGetOrHead(ctx) || inm != Cond::kFalse ? 304 : 412);
    finish(file);
    return;
  }
  std::string rangeHeader = ctx.header("Range");
  if (!rangeHeader.empty() && checkIfRange(ctx, file.modTime) == Cond::kFalse) rangeHeader.clear();

  // Content type: by extension, else by the first bytes.
  std::string type = typeByExtension(file.name);
  if (type.empty()) {
    std::string head(std::min<uint64_t>(file.size, kSniffLen), '\0');
    size_t got = 0;
    while (got < head.size()) {
      // One read may return less than asked, so this repeats until the head is full; at end of
      // file or on an error, the type is judged from what has arrived.
      ssize_t n = file.read(head.data() + got, head.size() - got, got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    head.resize(got);
    type = detectContentType(head);
  }

  RangeError rangeError = RangeError::kNone;
  std::vector<ByteRange> ranges = parseRange(rangeHeader, file.size, rangeError);
  // No range can overlap an empty file, so it is sent as a plain empty 200 answer instead of a
  // 416.
  if (rangeError == RangeError::kNoOverlap && file.size == 0) {
    rangeError = RangeError::kNone;
    ranges.clear();
  }
  if (rangeError != RangeError::kNone) {
    if (rangeError == RangeError::kNoOverlap) {
      // Tells the client the real size, so it can ask again with a range that fits.
      res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
    }
    ctx.text(416, rangeError == RangeError::kNoOverlap ? "invalid range: failed to overlap"
                                                       : "invalid range");
    finish(file);
    return;
  }
  uint64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.length;
  // Overlapping ranges could ask for more than the file holds: "0-99,0-99" of 100 bytes adds up to
  // 200. The whole file is sent instead, with status 200.
  if (sum > file.size) ranges.clear();

  auto body = std::make_shared<Body>();
  int status = 200;
  if (ranges.size() == 1) {
    status = 206;
    res.set_header("Content-Range", contentRange(ranges[0], file.size));
    body->addFile(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = hexBoundary();
    bool firstPart = true;
    for (const ByteRange& r : ranges) {
      // The line break before a boundary belongs to the delimiter, not to the preceding part's
      // data, so the first one goes without it.
      std::string head = firstPart ? "--" : "\r\n--";
      firstPart = false;
      head += boundary + "\r\nContent-Range: " + contentRange(r, file.size) +
              "\r\nContent-Type: " + type + "\r\n\r\n";
      body->addText(std::move(head));
      body->addFile(r.start, r.length);
    }
    body->addText("\r\n--" + boundary + "--\r\n");
    // Replaced only now, because the part headers above carry the file's own type.
    type = "multipart/byteranges; boundary=" + boundary;
  } else {
    body->addFile(0, file.size);
  }
  res.set_header("Accept-Ranges", "bytes");
  res.status = status;

  // Nothing to stream, so no provider is installed and onDone has to run here.
  if (body->total == 0) {
    res.set_content("", type);
    finish(file);
    return;
  }
  // Moved out of `file`, which is gone by the time the library calls the provider.
  auto read = std::move(file.read);
  auto done = std::move(file.onDone);
  res.set_content_provider(
      body->total, type,
      [body, read, buffer = std::make_shared<std::string>()](size_t offset, size_t length,
                                                             httplib::DataSink& sink) -> bool {
        // Find the piece that holds `offset`.
        uint64_t at = 0;
        // Walks the pieces from the start, with `at` as the answer offset where the current one
        // begins. With pieces of 80 and 500 bytes, offset 100 skips the first and lands 20 bytes
        // into the second.
        for (const Piece& p : body->pieces) {
          if (offset >= at + p.length) {
            at += p.length;
            continue;
          }
          uint64_t inPiece = offset - at;
          // Stays within one piece, the length asked for and one chunk; the library calls again
          // with a later offset for the rest.
          uint64_t n = std::min<uint64_t>({p.length - inPiece, length, kChunk});
          if (!p.fromFile) return sink.write(p.literal.data() + inPiece, n);
          // Allocated at the first file read and reused by later calls.
          if (buffer->size() < kChunk) buffer->resize(kChunk);
          ssize_t got = read(buffer->data(), n, p.fileOffset + inPiece);
          if (got <= 0) return false;  // the file shrank or failed: end the connection
          return sink.write(buffer->data(), static_cast<size_t>(got));
        }
        return false;
      },
      [done](bool) {
        // Runs when the library releases the provider, whether or not the transfer succeeded.
        if (done) done();
      });
}

void serveDiskFile(Context& ctx, const std::filesystem::path& path,
                   const std::function<void()>& onOpened, std::function<void()> onDone) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. The type is checked afterwards on the
  // descriptor, so the check and the reads concern the same file even if the path is replaced
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  int err = errno;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    err = errno;
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    err = ENOENT;  // folders and special files are never served
  }
  if (fd < 0) {
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
      ctx.text(404, kNotFoundText);
    } else if (err == EACCES || err == EPERM) {
      ctx.text(403, "403 Forbidden");
    } else {
      ctx.text(500, "500 Internal Server Error");
    }
    // onDone runs even when the file could not be opened; onOpened does not.
    if (onDone) onDone();
    return;
  }
  // Shared because the read function is copied into the provider; the descriptor has to last as
  // long as any copy.
  auto owner = std::make_shared<UniqueFd>(fd);
  FileSource file;
  file.size = static_cast<uint64_t>(st.st_size);
  // Whole seconds, the precision of HTTP dates, so the date a client sends back compares equal.
  file.modTime = st.st_mtim.tv_sec;
  file.name = path.filename().native();
  file.read = [owner](char* buf, size_t len, uint64_t offset) -> ssize_t {
    while (true) {
      // Reads at an explicit offset, so sniffing the type does not move the position for the
      // ranges that follow.
      ssize_t n = ::pread(owner->get(), buf, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  file.onDone = std::move(onDone);
  if (onOpened) onOpened();
  serveContent(ctx, std::move(file));
}

// Keeps only the unreserved characters, so quotes, spaces and separators are encoded as well;
// contentDisposition uses it for names that need the encoded form.
std::string escapeComponent(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::strchr("-_.~!$&'()*+,;=:@", c) != nullptr) {
      // strchr also finds the terminating zero of its list, so a zero byte gets this far and must
      // still be encoded.
      if (c != 0) {
        out.push_back(static_cast<char>(c));
        continue;
      }
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Builds an attachment header for `name`. Printable ASCII goes in a quoted string, anything else
// in the "filename*" form, whose "UTF-8" label presumes the name's bytes are in that encoding.
std::string contentDisposition(std::string_view name) {
  // Control characters take the encoded form too: they cannot stand in a header.
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  if (!ascii) return "attachment; filename*=UTF-8''" + escapeComponent(name);
  std::string out = "attachment; filename=\"";
  for (char c : name) {
    // Either character would otherwise end the quoted string or escape what follows it: a"b is
    // written as a\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace wex::web
