/*
 * Serves one run of bytes over HTTP, from memory or from disk, with conditions, ranges and content
 * types. `serveDiskFile` opens a file, wraps it in a body source and passes it to `serveContent`,
 * which in-memory callers reach with `staticBytes`. There the conditional headers are judged
 * first, then Range is parsed, and the response is left with status, headers and a source to be
 * read later. Ranges are served by sources that wrap the original and share its ownership. A disk
 * file's completion is shared between the response and its source, and runs once.
 */
#include "http/file_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/numbers.h"
#include "base/random.h"
#include "base/url.h"

namespace wex::http {
namespace {

constexpr size_t kSniffLen = 512;
constexpr std::string_view kNotFoundText = "404 page not found";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign that fits int64_t.
bool parseInt64(std::string_view s, int64_t& out) {
  // "+5" is read as 5 and "+-5" is refused. A negative number can still come out, so callers check
  // the sign themselves.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;  // one sign at most
  }
  return parseInteger(s, out);
}

// The next comma-separated item of `rest`, trimmed (possibly empty); false when none is left.
bool nextItem(std::string_view& rest, std::string_view& item, bool& more) {
  // `more` tells an empty last item from the end of the list: "a," yields "a", then "", then
  // false.
  if (!more) return false;
  size_t comma = rest.find(',');
  item = trimSpace(rest.substr(0, comma));
  if (comma == std::string_view::npos) {
    more = false;
    rest = {};
  } else {
    rest.remove_prefix(comma + 1);
  }
  return true;
}

// ---- Body sources ----

class StaticBytes final : public BodySource {
 public:
  // Only a view is kept, so the bytes must outlive this source and every slice made of it.
  explicit StaticBytes(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  ssize_t read(char* buf, size_t len, uint64_t offset) override {
    // Without this test the subtraction below would wrap round for an offset past the end.
    if (offset >= data_.size()) return 0;
    size_t n = std::min<size_t>(len, data_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, data_.data() + offset, n);
    return static_cast<ssize_t>(n);
  }
  std::string_view memory() const override { return data_; }

 private:
  std::string_view data_;
};

// One range of another source.
class SliceSource final : public BodySource {
 public:
  SliceSource(std::shared_ptr<BodySource> base, uint64_t start, uint64_t length)
      : base_(std::move(base)), start_(start), length_(length) {}
  uint64_t size() const override { return length_; }
  ssize_t read(char* buf, size_t len, uint64_t offset) override {
    if (offset >= length_) return 0;
    // The base goes on past the slice, so the length is cut here: in a slice of 50 bytes at 100, a
    // read of 64 at offset 40 asks the base for 10 bytes at 140.
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, length_ - offset));
    return base_->read(buf, n, start_ + offset);
  }
  std::string_view memory() const override {
    std::string_view whole = base_->memory();
    // An empty view means there are no bytes in memory to offer. The test has to come before
    // `substr`, which throws when the start lies past the end of the view.
    if (whole.empty()) return {};
    return whole.substr(static_cast<size_t>(start_), static_cast<size_t>(length_));
  }

 private:
  std::shared_ptr<BodySource> base_;
  uint64_t start_;
  uint64_t length_;
};

// A multipart body: literal part headers between ranges of the file, at most 2 * kMaxRanges + 1
// pieces, so the answer costs memory by its number of ranges, not by its size.
class PiecesSource final : public BodySource {
 public:
  explicit PiecesSource(std::shared_ptr<BodySource> base) : base_(std::move(base)) {}

  void addText(std::string s) {
    Piece p;
    // Each piece starts where the body ended so far, so `at` ascends through `pieces_`, which the
    // binary search in `read` depends on.
    p.at = total_;
    // Taken before the move, after which the length of `s` can no longer be relied on.
    p.length = s.size();
    p.literal = std::move(s);
    total_ += p.length;
    pieces_.push_back(std::move(p));
  }
  void addRange(uint64_t offset, uint64_t length) {
    pieces_.push_back(Piece{{}, total_, offset, length, true});
    total_ += length;
  }

  uint64_t size() const override { return total_; }
  ssize_t read(char* buf, size_t len, uint64_t offset) override {
    if (offset >= total_) return 0;
    // The last piece that starts at or before `offset`.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](uint64_t off, const Piece& p) { return off < p.at; });
    // The first piece starts at 0, so the search does not return the beginning and the subtraction
    // stays in range. With pieces at 0, 80 and 180, offset 100 finds the one at 180, so `i` is 1
    // and `in` below is 20.
    size_t i = static_cast<size_t>(it - pieces_.begin()) - 1;
    size_t done = 0;
    while (done < len && i < pieces_.size()) {
      const Piece& p = pieces_[i];
      uint64_t in = offset - p.at;
      size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, p.length - in));
      if (p.fromFile) {
        ssize_t got = base_->read(buf + done, n, p.fileOffset + in);
        // Bytes already copied are handed over first; the failure is reported as -1 only when this
        // call has nothing to give. An early end of the file counts as a failure too, since the
        // body's size is already fixed.
        if (got <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        n = static_cast<size_t>(got);
      } else {
        std::memcpy(buf + done, p.literal.data() + in, n);
      }
      done += n;
      offset += n;
      // After a short file read the offset has not reached the end of the piece, so the loop stays
      // on it and asks for the remainder.
      if (offset == p.at + p.length) ++i;
    }
    return static_cast<ssize_t>(done);
  }

 private:
  struct Piece {
    std::string literal;
    uint64_t at = 0;  // where the piece starts in the body
    uint64_t fileOffset = 0;
    uint64_t length = 0;
    bool fromFile = false;
  };
  std::shared_ptr<BodySource> base_;
  std::vector<Piece> pieces_;
  uint64_t total_ = 0;
};

// Runs a completion once: when asked to, or else when the last holder lets it go, so that an
// answer that is dropped unsent still completes.
class DoneOnce {
 public:
  explicit DoneOnce(std::function<void()> fn) : fn_(std::move(fn)) {}
  DoneOnce(const DoneOnce&) = delete;
  DoneOnce& operator=(const DoneOnce&) = delete;
  ~DoneOnce() { run(); }
  void run() noexcept {
    // The exchange lets exactly one caller through, even when the response's callback and the last
    // holder's release meet on different threads.
    if (ran_.exchange(true) || !fn_) return;
    try {
      fn_();
    } catch (...) {
      // The callback's contract forbids throwing; a destructor must not let it through.
    }
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> ran_{false};
};

// A regular file read with pread; holds the completion so that it cannot run while the file
// may still be read.
class FdSource final : public BodySource {
 public:
  FdSource(UniqueFd fd, uint64_t size, std::shared_ptr<DoneOnce> done)
      : fd_(std::move(fd)), size_(size), done_(std::move(done)) {}
  uint64_t size() const override { return size_; }
  ssize_t read(char* buf, size_t len, uint64_t offset) override {
    if (offset >= size_ || len == 0) return 0;
    // Cutting at the size taken when the file was opened keeps a file that has grown since from
    // yielding more bytes than Content-Length announced.
    len = static_cast<size_t>(std::min<uint64_t>(len, size_ - offset));
    while (true) {
      ssize_t n = ::pread(fd_.get(), buf, len, static_cast<off_t>(offset));
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      // The file shrank since its size was promised: the answer cannot be completed.
      if (n == 0) return -1;
      return n;
    }
  }

 private:
  UniqueFd fd_;
  uint64_t size_;
  std::shared_ptr<DoneOnce> done_;
};

// ---- Conditional requests ----

// The outcome of one condition header: absent (or not applicable), met, or failed.
enum class Cond { kNone, kTrue, kFalse };

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// The entity tag at the start of `s` (W/"x" or "x") and what follows it; an empty tag when `s`
// does not start with one.
std::string_view scanEtag(std::string_view s, std::string_view& rest) {
  s = trimSpace(s);
  rest = {};
  // The weak mark stays part of the tag that is returned: `W/"a", "b"` gives `W/"a"` and leaves `,
  // "b"` in `rest`.
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // A space, a control character or DEL inside the quotes means that this is not a tag; bytes
    // from 0x80 up are accepted.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  // A weak tag starts with W, not with a quote, so it does not match here even against itself. An
  // empty tag matches nothing.
  return a == b && !a.empty() && a.front() == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  // With the marks removed, `W/"a"` and `"a"` are equal.
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: "*" or a tag for which `match` holds gives true; false at the
// end of the list or at the first item that is not a tag.
template <typename Match>
bool listMatches(std::string_view list, Match match) {
  while (true) {
    // Each pass drops a comma, drops a whole tag or returns, so the walk ends. Empty items between
    // commas are skipped.
    list = trimSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    std::string_view tag = scanEtag(list, rest);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    list = rest;
  }
}

Cond checkIfMatch(const Request& req, std::string_view etag) {
  const std::string* im = req.headers.find("If-Match");
  if (im == nullptr || im->empty()) return Cond::kNone;
  // When the data has no tag, `strongMatch` fails for every item, so only "*" can meet the
  // condition.
  return listMatches(*im, [&](std::string_view tag) { return strongMatch(tag, etag); })
             ? Cond::kTrue
             : Cond::kFalse;
}

Cond checkIfUnmodifiedSince(const Request& req, const std::optional<std::time_t>& mod) {
  std::string ius = req.header("If-Unmodified-Since");
  if (ius.empty() || !mod) return Cond::kNone;
  auto t = parseHttpDate(ius);
  // A date that cannot be read is treated as if the header were absent.
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse when If-None-Match names the data's tag (or its other encoding's) or is "*".
Cond checkIfNoneMatch(const Request& req, std::string_view etag, std::string_view otherEtag) {
  const std::string* inm = req.headers.find("If-None-Match");
  if (inm == nullptr || inm->empty()) return Cond::kNone;
  auto match = [&](std::string_view tag) {
    return (!etag.empty() && weakMatch(tag, etag)) ||
           (!otherEtag.empty() && weakMatch(tag, otherEtag));
  };
  // The result is turned round: a match means the client already holds the data. For a list
  // without a match, kTrue rather than kNone matters, because it keeps `serveContent` from asking
  // If-Modified-Since.
  return listMatches(*inm, match) ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfModifiedSince(const Request& req, const std::optional<std::time_t>& mod) {
  if (!isGetOrHead(req)) return Cond::kNone;
  std::string ims = req.header("If-Modified-Since");
  if (ims.empty() || !mod) return Cond::kNone;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::kNone;
  return *mod <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether Range still applies. Where the other date checks ignore what they cannot judge,
// this one fails: without a modification time or a readable date the client's partial copy cannot
// be confirmed, so the whole file is sent. The date must be equal, not merely later, and a weak
// tag fails.
Cond checkIfRange(const Request& req, std::string_view etag,
                  const std::optional<std::time_t>& mod) {
  if (!isGetOrHead(req)) return Cond::kNone;
  std::string ir = req.header("If-Range");
  if (ir.empty()) return Cond::kNone;
  std::string_view rest;
  std::string_view tag = scanEtag(ir, rest);
  if (!tag.empty()) return strongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  if (!mod) return Cond::kFalse;
  auto t = parseHttpDate(ir);
  if (!t) return Cond::kFalse;
  return *mod == *t ? Cond::kTrue : Cond::kFalse;
}

// An answer without a body; the headers that describe a body go.
void answerEmpty(Response& res, int status) {
  res.status = status;
  // ETag and Last-Modified are left in place, so a 304 or 412 from `serveContent` still carries
  // them.
  res.body.clear();
  res.source.reset();
  res.headers.remove("Content-Type");
  res.headers.remove("Content-Length");
  res.headers.remove("Content-Encoding");
}

void answerText(Response& res, int status, std::string_view text) {
  res.status = status;
  // A length or encoding set earlier would describe other bytes than this text.
  res.headers.remove("Content-Length");
  res.headers.remove("Content-Encoding");
  res.setContent(std::string(text), kTextType);
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  // The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
  // The length must be at least 1, which holds for what `parseRange` returns.
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Four random numbers give 15 hex digits each, 60 in all, which stays below the 70 characters a
// multipart boundary may have. The file is not searched for the boundary; its randomness is what
// makes a clash unlikely.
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

// The content type of `file`: as given, else by its name's extension, else by its first bytes.
std::string chooseType(const FileSource& file, uint64_t size) {
  if (!file.contentType.empty()) return file.contentType;
  std::string type = typeByExtension(file.name);
  if (!type.empty()) return type;
  std::string head(std::min<uint64_t>(size, kSniffLen), '\0');
  size_t got = 0;
  // A source may return less than asked, so reading goes on until the buffer is full. An end or
  // error keeps what has arrived; with no bytes at all the type comes out as plain text.
  while (got < head.size()) {
    ssize_t n = file.data->read(head.data() + got, head.size() - got, got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return detectContentType(head);
}

}  // namespace

std::shared_ptr<BodySource> staticBytes(std::string_view data) {
  return std::make_shared<StaticBytes>(data);
}

std::string typeByExtension(std::string_view name) {
  // Folders go first, so that a dot in one is not taken for an extension: "v1.2/README" has none,
  // while "a.tar.gz" gives ".gz".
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

std::string detectContentType(std::string_view head) {
  // The first signature that fits decides, so the order of the tests below matters; the scan for
  // control bytes comes last, as the fallback.
  if (head.size() > kSniffLen) head = head.substr(0, kSniffLen);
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
    // Guarantees that a character follows the signature. It must be a space or ">", so "<abbr>" is
    // not taken for "<A".
    if (text.size() <= sig.size()) continue;
    if (lower(text.substr(0, sig.size())) != lower(sig)) continue;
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
  // The explicit length keeps the zero bytes. Without it the view would end before the first one,
  // and an empty signature fits any input.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) ||
      starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  // The size test must stand before `substr(8, ...)`, which throws when 8 lies past the end of
  // `head`.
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
  // Bytes are read as unsigned so that those from 0x80 up do not look like control characters.
  // Tab, line feed, form feed, carriage return and escape are allowed; one other control byte
  // makes the content binary.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed English names are needed because `strftime` would follow the locale. Time 0 gives "Thu,
  // 01 Jan 1970 00:00:00 GMT".
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  std::string s(text);
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                 "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Fresh for each form, since a failed `strptime` may leave some fields filled in.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // The form must use up the whole text. `timegm` reads the fields as UTC, also for the third
    // form, which names no zone.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Returns ranges sorted by start, with overlapping and touching ones joined. An empty result
// without an error means that the whole file is to be sent: there was no header, it named too many
// ranges, or it held only empty items. A malformed item makes the whole header invalid, while an
// unsatisfiable range is dropped and becomes an error only when no other range remains.
std::vector<ByteRange> parseRange(std::string_view value, uint64_t size, RangeError& error) {
  error = RangeError::kNone;
  if (value.empty()) return {};
  constexpr std::string_view kPrefix = "bytes=";
  if (value.substr(0, kPrefix.size()) != kPrefix) {
    error = RangeError::kInvalid;
    return {};
  }
  value.remove_prefix(kPrefix.size());

  // Count first, stopping past the bound: a header with too many ranges is ignored before any
  // of them is looked at, so what it holds does not matter.
  size_t named = 0;
  {
    std::string_view rest = value;
    std::string_view item;
    bool more = true;
    while (named <= kMaxRanges && nextItem(rest, item, more)) {
      if (!item.empty()) ++named;
    }
  }
  if (named > kMaxRanges) return {};

  // Each non-empty item fills at most one slot, and the count above has limited them to
  // kMaxRanges, so `count` stays within the array.
  std::array<ByteRange, kMaxRanges> found;
  size_t count = 0;
  bool noOverlap = false;
  std::string_view rest = value;
  std::string_view part;
  bool more = true;
  while (nextItem(rest, part, more)) {
    if (part.empty()) continue;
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
      // A suffix longer than the file means all of it. With 1000 bytes "-500" gives start 500,
      // length 500, and "-5000" gives start 0, length 1000; "-0" selects nothing.
      uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(n), size);
      if (len == 0) {
        noOverlap = true;
      } else {
        found[count++] = {size - len, len};
      }
      continue;
    }
    int64_t start = 0;
    if (!parseInt64(first, start) || start < 0) {
      error = RangeError::kInvalid;
      return {};
    }
    // A start past the end makes the range unsatisfiable whatever its end says.
    if (static_cast<uint64_t>(start) >= size) {
      noOverlap = true;
      continue;
    }
    // `size` is above 0 here, because any start would have been past the end of an empty file, so
    // this does not wrap round.
    uint64_t end = size - 1;
    if (!last.empty()) {
      int64_t e = 0;
      // `start` is not negative, so `start > e` refuses a negative end as well as a reversed
      // range.
      if (!parseInt64(last, e) || start > e) {
        error = RangeError::kInvalid;
        return {};
      }
      end = std::min<uint64_t>(static_cast<uint64_t>(e), end);
    }
    // Both ends are inclusive, hence the 1: of 1000 bytes, "900-5000" is cut to end 999 and gives
    // start 900, length 100.
    found[count++] = {static_cast<uint64_t>(start), end - static_cast<uint64_t>(start) + 1};
  }
  if (count == 0) {
    if (noOverlap) error = RangeError::kNoOverlap;
    return {};
  }

  // With the starts in order, the joining loop need only compare each range with the last one it
  // put out.
  std::sort(found.begin(), found.begin() + static_cast<ptrdiff_t>(count),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const ByteRange& r = found[i];
    // Equality joins ranges that merely touch: 0-99 and 100-149 become one of 150 bytes. The
    // results are disjoint, so together they cover no more than the file.
    if (!out.empty() && r.start <= out.back().start + out.back().length) {
      // The maximum matters when a range lies inside the previous one, which must not be shortened
      // by it.
      uint64_t end = std::max(out.back().start + out.back().length, r.start + r.length);
      out.back().length = end - out.back().start;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

void serveContent(const Request& req, Response& res, FileSource file) {
  // A missing source is served as an empty file, since the size is asked for right away.
  if (!file.data) file.data = staticBytes({});
  const uint64_t size = file.data->size();
  // Set before any condition is judged, so that the 304, 412 and 416 answers carry the validators
  // too.
  if (file.modTime) res.setHeader("Last-Modified", httpDate(*file.modTime));
  if (!file.etag.empty()) res.setHeader("ETag", file.etag);

  // Preconditions first (412), then the cache validators (304), then whether Range applies.
  Cond c = checkIfMatch(req, file.etag);
  // The date is consulted only when If-Match is absent; a tag that matched settles the question.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(req, file.modTime);
  if (c == Cond::kFalse) {
    answerEmpty(res, 412);
    return;
  }
  Cond inm = checkIfNoneMatch(req, file.etag, file.sameContentEtag);
  // "Not modified" makes sense only for a read, so other methods get 412 for the same match.
  if (inm == Cond::kFalse && !isGetOrHead(req)) {
    answerEmpty(res, 412);
    return;
  }
  // If-Modified-Since counts only without If-None-Match: a tag that differs sends the data even
  // when the date looks unchanged.
  if (inm == Cond::kFalse ||
      (inm == Cond::kNone && checkIfModifiedSince(req, file.modTime) == Cond::kFalse)) {
    answerEmpty(res, 304);
    return;
  }
  std::string rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && checkIfRange(req, file.etag, file.modTime) == Cond::kFalse) {
    rangeHeader.clear();
  }

  // Settled before the ranges because each part of a multipart answer names the file's own type,
  // while `type` may be replaced further down. This may read the start of the file.
  std::string type = chooseType(file, size);

  RangeError rangeError = RangeError::kNone;
  std::vector<ByteRange> ranges = parseRange(rangeHeader, size, rangeError);
  // Any range of an empty file fails to overlap it; the file is sent whole (empty) instead.
  if (rangeError == RangeError::kNoOverlap && size == 0) rangeError = RangeError::kNone;
  if (rangeError != RangeError::kNone) {
    if (rangeError == RangeError::kNoOverlap) {
      // Tells the client the real size, so that it can ask for a range that exists.
      res.setHeader("Content-Range", "bytes */" + std::to_string(size));
    }
    answerText(res, 416,
               rangeError == RangeError::kNoOverlap ? "invalid range: failed to overlap"
                                                    : "invalid range");
    return;
  }

  std::shared_ptr<BodySource> body;
  int status = 200;
  if (ranges.size() == 1) {
    status = 206;
    res.setHeader("Content-Range", contentRange(ranges[0], size));
    body = std::make_shared<SliceSource>(file.data, ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    auto parts = std::make_shared<PiecesSource>(file.data);
    std::string boundary = hexBoundary();
    bool firstPart = true;
    for (const ByteRange& r : ranges) {
      // The line break before a delimiter belongs to the delimiter, not to the data of the part
      // before it; the first delimiter has no part before it.
      std::string head = firstPart ? "--" : "\r\n--";
      firstPart = false;
      head += boundary + "\r\nContent-Range: " + contentRange(r, size) +
              "\r\nContent-Type: " + type + "\r\n\r\n";
      parts->addText(std::move(head));
      parts->addRange(r.start, r.length);
    }
    parts->addText("\r\n--" + boundary + "--\r\n");
    // Many small ranges would make the part headers outweigh the data: the whole file then costs
    // less and cannot be used to multiply the answer.
    if (parts->size() <= 2 * size + kMultipartSlack) {
      // Status and type change only here. When the parts come out too large, `body` stays null,
      // and the whole file goes out with 200 and its own type.
      status = 206;
      type = "multipart/byteranges; boundary=" + boundary;
      body = std::move(parts);
    }
  }
  if (!body) body = file.data;

  res.status = status;
  res.setHeader("Accept-Ranges", "bytes");
  res.setHeader("Content-Type", type);
  if (!file.contentEncoding.empty()) res.setHeader("Content-Encoding", file.contentEncoding);
  // Measured on the chosen body, so it fits a slice, the parts or the whole file, and HEAD reports
  // the same number as GET.
  res.setHeader("Content-Length", std::to_string(body->size()));
  res.body.clear();
  // HEAD: the headers of the answer to GET, without a body.
  if (req.method == "HEAD") {
    res.source.reset();
  } else {
    res.source = std::move(body);
  }
}

void serveDiskFile(const Request& req, Response& res, const std::filesystem::path& path,
                   DiskFileOptions options) {
  // Made before the file is opened, so that the error returns below complete as well. The
  // response's callback and the file's source both hold it.
  auto done = std::make_shared<DoneOnce>(std::move(options.onDone));
  // A callback already on the response is kept and runs first.
  res.onDone = [previous = std::move(res.onDone), done] {
    if (previous) previous();
    done->run();
  };

  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both can turn up because the type is checked only
  // after opening, on the descriptor that will be read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  int err = errno;
  UniqueFd owner(fd);
  struct stat st {};
  if (owner && ::fstat(owner.get(), &st) != 0) {
    // Saved before `owner` is reset, because closing the descriptor can overwrite errno.
    err = errno;
    owner = UniqueFd();
  }
  if (owner && !S_ISREG(st.st_mode)) {
    owner = UniqueFd();
    err = ENOENT;  // folders and special files are never served
  }
  if (!owner) {
    // A path through something that is not a folder, an overlong name and a loop of links all
    // count as not found. Errors outside these two groups, such as running out of descriptors,
    // give 500.
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
      answerText(res, 404, kNotFoundText);
    } else if (err == EACCES || err == EPERM) {
      answerText(res, 403, "403 Forbidden");
    } else {
      answerText(res, 500, "500 Internal Server Error");
    }
    return;
  }
  FileSource file;
  file.data = std::make_shared<FdSource>(std::move(owner), static_cast<uint64_t>(st.st_size), done);
  // Fractions of a second are dropped. HTTP dates hold whole seconds, so a finer time would look
  // newer than the date the client was given for it.
  file.modTime = st.st_mtim.tv_sec;
  file.name = path.filename().native();
  file.contentType = std::move(options.contentType);
  // Set only once the file is open, so that an error text is not offered as a download.
  if (!options.attachmentName.empty()) {
    res.setHeader("Content-Disposition", contentDisposition(options.attachmentName));
  }
  serveContent(req, res, std::move(file));
}

std::string contentDisposition(std::string_view name) {
  // Control characters take the encoded form too: they cannot stand in a header.
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
  if (!ascii) return "attachment; filename*=UTF-8''" + escapeComponent(name);
  std::string out = "attachment; filename=\"";
  for (char c : name) {
    // Both characters have a meaning inside a quoted string, so each gets a backslash: a"b is
    // written as a\"b and does not end the name early.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace wex::http
