#include "web/form.h"

#include <algorithm>
#include <limits>

#include "base/files.h"
#include "clone/clone.h"
#include "web/context.h"

namespace wex::web {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-style unescaping: "+" is a space; false on a broken "%" escape.
bool unescapeQuery(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

constexpr std::string_view kPostTooLarge = "http: POST too large";
constexpr std::string_view kMultipartTooLarge = "multipart: message too large";

}  // namespace

bool isFormTooLarge(const Error& error) {
  return error.message() == kPostTooLarge || error.message() == kMultipartTooLarge;
}

void parseUrlEncoded(std::string_view text, std::map<std::string, std::string>& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key;
    std::string value;
    if (!unescapeQuery(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !unescapeQuery(pair.substr(eq + 1), value)) continue;
    out.emplace(std::move(key), std::move(value));  // the first value stays
  }
}

Result<std::map<std::string, std::string>> readFormValues(Context& ctx) {
  std::map<std::string, std::string> values;
  if (ctx.isMultipart()) {
    size_t kept = 0;
    bool tooLarge = false;
    std::string* current = nullptr;
    std::string scratch;
    auto st = ctx.readMultipart(
        [&](const FormPart& part) {
          current = nullptr;
          if (part.filename.empty()) {
            scratch.clear();
            current = &scratch;
            if (!values.count(part.name)) {
              current = &values[part.name];
            }
          }
          return true;
        },
        [&](const char* data, size_t len) {
          // Past the bound the rest is read and dropped, so that the answer reaches the client.
          if (current == nullptr || tooLarge) return true;
          if (len > kMaxFormMemory - kept) {
            tooLarge = true;
            values.clear();
            return true;
          }
          kept += len;
          current->append(data, len);
          return true;
        });
    if (tooLarge || st == Context::BodyStatus::kTooLarge) return fail(std::string(kMultipartTooLarge));
    if (st != Context::BodyStatus::kOk) return fail("multipart: broken form body");
    return values;
  }
  std::string type = ctx.header("Content-Type");
  std::string body;
  auto st = ctx.readBody(body, kMaxFormMemory);
  if (st == Context::BodyStatus::kTooLarge) return fail(std::string(kPostTooLarge));
  if (st != Context::BodyStatus::kOk) return fail("unexpected EOF");
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) parseUrlEncoded(body, values);
  return values;
}

std::optional<std::string> uploadFileName(std::string_view sent) {
  if (sent.find('\0') != std::string_view::npos) return std::nullopt;
  std::string last = baseName(sent);
  if (last.find('/') != std::string::npos) return std::nullopt;  // only slashes
  return "original_" + last;
}

int64_t parseCountField(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  bool valid = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
  if (valid) {
    // Saturate at the ends of the 64-bit range.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (char c : digits) {
      int d = c - '0';
      if (value > (kMax - d) / 10) {
        value = kMax;
        break;
      }
      value = value * 10 + d;
    }
    if (neg) value = -value;
  }
  return std::clamp<int64_t>(value, 1, 999);
}

Color parseColorField(std::string_view text) {
  auto color = parseHexColor(text);
  return color ? *color : kOpaqueWhite;
}

std::string namePatternField(std::string_view text) {
  return text.empty() ? std::string(kDefaultNamePattern) : std::string(text);
}

}  // namespace wex::web
