/*
 * Reads a JSON request body straight into a caller's list of expected fields, without building a
 * tree of values. A Reader walks the text once from front to back; bindJson drives it through the
 * top-level object, stores the strings and string lists that match a field, and has all other
 * values checked and dropped. Reader methods return false on a syntax error and leave its text in
 * error(), which ends the parse at once. Type mismatches and empty required fields are reported
 * only after the whole value has been read. readJsonRequest wraps this for a handler and writes
 * the error answer itself.
 */
#include "web/json_request.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "web/context.h"

namespace wex::web {
namespace {

// Nesting is counted from 0 at the body's own value, so a field's value has depth 1 and a list
// element depth 2. skipValue calls itself once for each level, and this limit bounds the stack a
// deeply nested body can use.
constexpr int kMaxDepth = 10000;

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) return fmt::format("'\\x{:02x}'", c);
  if (c >= 0x80) return fmt::format("'\\u{:04x}'", c);
  return fmt::format("'{}'", static_cast<char>(c));
}

// A cursor over the body that only moves forward, apart from short steps back within one method.
// Callers look at the next value with peekKind, then must consume it with the matching read method
// or skipValue before asking for a separator. After a false return the position means nothing more
// and only error() is of use.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The kinds of value, named as in type errors.
  enum class Kind { kString, kNumber, kBool, kNull, kArray, kObject };
  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::kString: return "string";
      case Kind::kNumber: return "number";
      case Kind::kBool: return "bool";
      case Kind::kNull: return "null";
      case Kind::kArray: return "array";
      case Kind::kObject: return "object";
    }
    return "value";
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  // Has no bounds check, so each caller first makes sure that atEnd() is false.
  char peek() const { return s_[pos_]; }

  // The kind of the value that starts here (after white space), or none on a syntax error.
  bool peekKind(Kind& kind) {
    // Only white space is consumed here; the value's first byte stays for the read method. The
    // kind is a guess from that byte alone: "txt" counts as a bool until readLiteral rejects it.
    skipSpace();
    if (atEnd()) return unexpectedEof();
    char c = peek();
    switch (c) {
      case '"': kind = Kind::kString; return true;
      case '{': kind = Kind::kObject; return true;
      case '[': kind = Kind::kArray; return true;
      case 't':
      case 'f': kind = Kind::kBool; return true;
      case 'n': kind = Kind::kNull; return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          kind = Kind::kNumber;
          return true;
        }
        return invalid(c, "looking for beginning of value");
    }
  }

  // Reads a string (at '"') into `out` (may be null), invalid UTF-8 replaced by U+FFFD.
  bool readString(std::string* out) {
    ++pos_;  // the quote
    // Collects the bytes with escapes resolved but UTF-8 still unchecked, because a multi-byte
    // character arrives here one byte at a time.
    std::string raw;
    while (true) {
      if (atEnd()) return unexpectedEof();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      // Raw control characters, line breaks included, must be written as escapes inside a string;
      // 0x7F is let through.
      if (c < 0x20) return invalid(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return unexpectedEof();
        char e = s_[pos_++];
        switch (e) {
          case '"': raw.push_back('"'); break;
          case '\\': raw.push_back('\\'); break;
          case '/': raw.push_back('/'); break;
          case 'b': raw.push_back('\b'); break;
          case 'f': raw.push_back('\f'); break;
          case 'n': raw.push_back('\n'); break;
          case 'r': raw.push_back('\r'); break;
          case 't': raw.push_back('\t'); break;
          case 'u': {
            uint32_t cp = 0;
            if (!readHex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate joins the low one that follows, if any.
              uint32_t low = 0;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                // Four hex digits are required even if the second escape turns out not to be a low
                // surrogate; a malformed one fails the whole string.
                if (!readHex4(low)) return false;
                if (low >= 0xDC00 && low < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else {
                  // Goes back to the second backslash so that the main loop reads that escape on
                  // its own. It may be an ordinary character, or a high surrogate that pairs with
                  // the escape after it.
                  pos_ = save;
                  cp = kReplacementCharacter;
                }
              } else {
                cp = kReplacementCharacter;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              // A low surrogate with no high one before it cannot be encoded either.
              cp = kReplacementCharacter;
            }
            appendUtf8(raw, cp);
            break;
          }
          default: return invalid(e, "in string escape code");
        }
        continue;
      }
      raw.push_back(static_cast<char>(c));
      ++pos_;
    }
    // The UTF-8 check runs over the finished text and replaces bad sequences instead of failing,
    // so it can be left out when the caller does not want the string. The loop relies on
    // decodeUtf8 giving a length of at least 1 for invalid bytes too.
    if (out != nullptr) {
      out->clear();
      for (size_t at = 0; at < raw.size();) {
        const Utf8Char ch = decodeUtf8(raw, at);
        if (ch.valid) {
          out->append(raw, at, ch.length);
        } else {
          appendUtf8(*out, kReplacementCharacter);
        }
        at += ch.length;
      }
    }
    return true;
  }

  // Checks one value of any kind without keeping it.
  bool skipValue(int depth) {
    // Checked before the value is looked at, so scalars count towards the depth as well as arrays
    // and objects.
    if (depth > kMaxDepth) return fail("exceeded max depth");
    Kind kind{};
    if (!peekKind(kind)) return false;
    switch (kind) {
      case Kind::kString: return readString(nullptr);
      case Kind::kNumber: return readNumber();
      case Kind::kBool: return peek() == 't' ? readLiteral("true") : readLiteral("false");
      case Kind::kNull: return readLiteral("null");
      case Kind::kArray: {
        ++pos_;
        skipSpace();
        if (atEnd()) return unexpectedEof();
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        while (true) {
          if (!skipValue(depth + 1)) return false;
          if (!afterArrayElement()) return false;
          // A nested array or object may have changed closed_, but afterArrayElement has just set
          // it for this level.
          if (closed_) return true;
        }
      }
      case Kind::kObject: {
        ++pos_;
        if (!objectStart()) return false;
        if (closed_) return true;
        while (true) {
          if (!readKey(nullptr)) return false;
          if (!skipValue(depth + 1)) return false;
          if (!afterObjectValue()) return false;
          if (closed_) return true;
        }
      }
    }
    return false;
  }

  // After '{': white space, then '}' (closed_) or a key's opening quote.
  bool objectStart() {
    // Expects the position to be just after the brace; the caller steps over it with advance() or
    // by itself.
    skipSpace();
    if (atEnd()) return unexpectedEof();
    closed_ = false;
    if (peek() == '}') {
      ++pos_;
      closed_ = true;
      return true;
    }
    if (peek() != '"') return invalid(peek(), "looking for beginning of object key string");
    return true;
  }
  // A key and its colon.
  bool readKey(std::string* key) {
    skipSpace();
    if (atEnd()) return unexpectedEof();
    if (peek() != '"') return invalid(peek(), "looking for beginning of object key string");
    if (!readString(key)) return false;
    skipSpace();
    if (atEnd()) return unexpectedEof();
    if (peek() != ':') return invalid(peek(), "after object key");
    ++pos_;
    return true;
  }
  // ',' (closed_ false) or '}' (closed_ true).
  bool afterObjectValue() { return afterElement('}', "after object key:value pair"); }
  // ',' (closed_ false) or ']' (closed_ true).
  bool afterArrayElement() { return afterElement(']', "after array element"); }
  // ',' (closed_ false) or `close` (closed_ true); anything else is invalid `where`.
  bool afterElement(char close, const char* where) {
    skipSpace();
    if (atEnd()) return unexpectedEof();
    // A comma only leaves closed_ false; what follows is checked by the next read. That is how a
    // trailing comma fails: in [1,] peekKind meets the bracket where a value must begin, and in
    // {"a":1,} readKey meets the brace instead of a quote.
    char c = s_[pos_++];
    if (c == ',' || c == close) {
      closed_ = c == close;
      return true;
    }
    --pos_;
    return invalid(c, where);
  }
  // After '[': ']' (closed_ true) or an element follows.
  bool arrayStart() {
    // Unlike objectStart, this does not check the first element, since any kind of value may begin
    // there; peekKind does that next.
    skipSpace();
    if (atEnd()) return unexpectedEof();
    closed_ = false;
    if (peek() == ']') {
      ++pos_;
      closed_ = true;
    }
    return true;
  }
  bool closed() const { return closed_; }
  void advance() { ++pos_; }

  bool fail(std::string message) {
    // Keeps the first message, and returns false so that a read method can report and leave in one
    // statement.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

 private:
  bool unexpectedEof() { return fail("unexpected EOF"); }
  bool invalid(char c, std::string_view context) {
    return fail(
        fmt::format("invalid character {} {}", quoteChar(static_cast<unsigned char>(c)), context));
  }

  // Takes exactly four digits of either case, most significant first, and stops after the fourth:
  // "00e9" gives 14 * 16 + 9 = 233.
  bool readHex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return unexpectedEof();
      char c = s_[pos_];
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) return invalid(c, "in \\u hexadecimal character escape");
      cp = cp * 16 + static_cast<uint32_t>(v);
      ++pos_;
    }
    return true;
  }

  // True when at least one digit was consumed. On false the position has not moved, so an error
  // can still quote the byte found there.
  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // A number ends at the first byte that cannot continue it; at the end of the body it is
  // complete only when its last part is.
  bool readNumber() {
    // Only the grammar is checked; no numeric value is computed, as no field type takes a number.
    if (peek() == '-') {
      ++pos_;
      if (atEnd()) return unexpectedEof();
      if (peek() < '0' || peek() > '9') return invalid(peek(), "in numeric literal");
    }
    // A leading zero stands alone. In [01] the number ends after the 0, and afterElement then
    // rejects the 1.
    if (peek() == '0') {
      ++pos_;
    } else {
      // The result needs no check: either peekKind or the test after the minus sign has already
      // seen a digit here.
      digits();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      // Separates a body that stops after the point ("unexpected EOF") from a wrong byte there,
      // and keeps the peek() in the next line within the text.
      if (atEnd()) return unexpectedEof();
      if (!digits()) return invalid(peek(), "after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return unexpectedEof();
      if (!digits()) return invalid(peek(), "in exponent of numeric literal");
    }
    return true;
  }

  bool readLiteral(std::string_view word) {
    // The first letter was matched by peekKind. For "nul}" the loop stops at the brace with "in
    // literal null (expecting 'l')".
    ++pos_;
    for (size_t i = 1; i < word.size(); ++i) {
      if (atEnd()) return unexpectedEof();
      if (s_[pos_] != word[i]) {
        return invalid(s_[pos_], fmt::format("in literal {} (expecting {})", word,
                                             quoteChar(static_cast<unsigned char>(word[i]))));
      }
      ++pos_;
    }
    return true;
  }

  // A view, not a copy: the body must outlive the Reader.
  std::string_view s_;
  size_t pos_ = 0;
  // Set by objectStart, arrayStart and afterElement, and shared by all nesting levels, so it must
  // be read right after one of those calls and not relied on across a skipValue.
  bool closed_ = false;
  std::string error_;
};

// Folds only A to Z, independent of the locale; other bytes, such as those of accented letters,
// must be equal.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An exact match anywhere in the list wins over one that differs in case, whatever the order of
// the fields. The pointer goes into `fields`, so the vector must not grow or shrink while it is in
// use.
JsonField* findField(std::vector<JsonField>& fields, std::string_view key) {
  for (JsonField& f : fields) {
    if (f.key == key) return &f;
  }
  for (JsonField& f : fields) {
    if (equalFoldAscii(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

// Errors have a fixed precedence: a syntax error is returned where it is met, then the first type
// mismatch, then all required fields that are empty. Fields stored before a failure keep their new
// values, so callers should use them only on success. Reading ends with the first complete value;
// bytes after it are not looked at.
Status bindJson(std::string_view body, std::string_view record, std::vector<JsonField>& fields) {
  Reader r(body);
  r.skipSpace();
  // A body that is empty or only white space gets its own message, apart from the "unexpected EOF"
  // of one that breaks off within a value.
  if (r.atEnd()) return fail("EOF");

  // Holds the first mismatch while reading goes on, since a later syntax error takes precedence
  // over it.
  std::string typeError;
  auto noteType = [&](Reader::Kind kind, std::string_view where, std::string_view type) {
    if (typeError.empty()) {
      typeError = fmt::format("json: cannot unmarshal {} into {} of type {}",
                              Reader::kindName(kind), where, type);
    }
  };

  Reader::Kind top{};
  if (!r.peekKind(top)) return fail(r.error());
  if (top == Reader::Kind::kObject) {
    r.advance();
    if (!r.objectStart()) return fail(r.error());
    while (!r.closed()) {
      std::string key;
      if (!r.readKey(&key)) return fail(r.error());
      JsonField* field = findField(fields, key);
      Reader::Kind kind{};
      if (!r.peekKind(kind)) return fail(r.error());
      // Names a known field by its declared key, even if the body spelled it in another case, and
      // an unknown one as sent.
      std::string where = fmt::format("field {}.{}", record, field ? field->key : key);
      if (field == nullptr) {
        // Unknown keys are allowed, but their values must still be well-formed.
        if (!r.skipValue(1)) return fail(r.error());
      } else if (kind == Reader::Kind::kNull) {
        if (!r.skipValue(1)) return fail(r.error());
        // A null empties a list and counts as not given, undoing an earlier occurrence of the same
        // key. For a string it changes nothing.
        if (field->type == JsonField::Type::kStringList) {
          field->list.clear();
          field->present = false;
        }
      } else if (field->type == JsonField::Type::kString) {
        if (kind == Reader::Kind::kString) {
          if (!r.readString(&field->text)) return fail(r.error());
          field->present = true;
        } else {
          noteType(kind, where, "string");
          if (!r.skipValue(1)) return fail(r.error());
        }
      } else if (kind != Reader::Kind::kArray) {
        noteType(kind, where, "[]string");
        if (!r.skipValue(1)) return fail(r.error());
      } else {
        r.advance();
        // A repeated key replaces the earlier list instead of adding to it.
        field->list.clear();
        field->present = true;
        if (!r.arrayStart()) return fail(r.error());
        while (!r.closed()) {
          Reader::Kind ek{};
          if (!r.peekKind(ek)) return fail(r.error());
          std::string item;
          if (ek == Reader::Kind::kString) {
            if (!r.readString(&item)) return fail(r.error());
          } else {
            // A null element is kept as an empty string, so ["a",null] gives two items. Other
            // kinds push an empty item too, but the noted mismatch makes the whole call fail.
            if (ek != Reader::Kind::kNull) noteType(ek, where, "string");
            if (!r.skipValue(2)) return fail(r.error());
          }
          field->list.push_back(std::move(item));
          if (!r.afterArrayElement()) return fail(r.error());
        }
      }
      // Also resets closed_, which the end of a list has left true; without this the outer loop
      // would stop after the first list field.
      if (!r.afterObjectValue()) return fail(r.error());
    }
  } else {
    if (!r.skipValue(0)) return fail(r.error());
    // A body of just null sets no field and is no type error, so it fares like {}: it passes
    // unless a required field is empty.
    if (top != Reader::Kind::kNull) noteType(top, "value", std::string(record));
  }
  if (!typeError.empty()) return fail(typeError);

  std::string broken;
  for (const JsonField& f : fields) {
    if (!f.required) continue;
    // A required string must not be empty, while a required list only has to be given: "" fails
    // and [] passes.
    bool ok = f.type == JsonField::Type::kString ? !f.text.empty() : f.present;
    if (ok) continue;
    // All failing fields are reported together, one per line, in the order of `fields`.
    if (!broken.empty()) broken.push_back('\n');
    broken += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the 'required' tag",
                          f.name, f.name);
  }
  if (!broken.empty()) return fail(broken);
  return {};
}

// On false the answer has already been written, so the handler must return without sending
// another. On true nothing has been sent.
bool readJsonRequest(Context& ctx, std::string_view record, std::vector<JsonField>& fields) {
  const http::BodyStatus st = ctx.req.bodyStatus;
  if (st == http::BodyStatus::kTooLarge) {
    ctx.json(413, {{"error", "Invalid request: http: request body too large"}});
    return false;
  }
  // A body that did not arrive whole is not parsed, even if the part received would be valid JSON.
  Status bound = st == http::BodyStatus::kOk ? bindJson(ctx.req.body, record, fields)
                                             : Status(fail("unexpected EOF"));
  if (!bound) {
    ctx.json(400, {{"error", "Invalid request: " + bound.error().message()}});
    return false;
  }
  return true;
}

}  // namespace wex::web
