// The JSON reader of web request bodies (`bindJson`, and `readJsonRequest` on a request held in
// memory) against nlohmann/json. nlohmann reads the first value of the body (later bytes are not
// looked at, as with our reader) through its event interface, and a plain model of the binding
// rules predicts the outcome from those events: which record field each key binds to (exact key
// first, else without regard to ASCII case), the first type error, null values, the "required"
// rules, and "exceeded max depth" for a value nested more than 10,000 containers deep. Wherever
// nlohmann accepts the body (and it starts without a byte-order mark, which only nlohmann skips),
// our reader must give exactly the predicted result, error text included; it may accept more
// than nlohmann (invalid UTF-8 and lone surrogates become U+FFFD, numbers of any size).
//
// Input: a byte choosing the record (the three request records of the web service), then the
// body. (Bodies nested 10,000 deep cost milliseconds each here, far too slow for fuzzing: the
// depth bound itself is tested at its edge in tests/web/request_test.cc.)
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "web/context.h"
#include "web/json_request.h"
#include "web/service.h"

namespace {

using wex::fuzz::check;
using wex::web::JsonField;
using json = nlohmann::json;

constexpr size_t kMaxDepth = 10000;

// One value as the binding rules see it.
struct Value {
  const char* kind = "";  // "string", "number", "bool", "null", "array", "object"
  std::string text;       // a string's text
  std::vector<Value> items;  // an array's elements (their own items are not kept)
};

// Collects, from nlohmann's events, the top-level value: its kind and, for an object, its members
// in order; for an array member, its elements. Tracks the deepest nesting of any value. Values
// below the second level are only counted: deep inputs must stay cheap.
class Collector : public nlohmann::json_sax<json> {
 public:
  Value top;
  std::vector<std::pair<std::string, Value>> members;
  size_t maxDepth = 0;

  bool null() override { return value("null", nullptr); }
  bool boolean(bool) override { return value("bool", nullptr); }
  bool number_integer(number_integer_t) override { return value("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value("number", nullptr); }
  bool string(string_t& s) override { return value("string", &s); }
  bool binary(binary_t&) override { return value("binary", nullptr); }
  bool start_object(std::size_t) override {
    value("object", nullptr);
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value("array", nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && topIsObject()) members.push_back({k, {}});
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool topIsObject() const { return std::string_view(top.kind) == "object"; }

  // A value begins at the current depth.
  bool value(const char* kind, const std::string* text) {
    if (depth_ > maxDepth) maxDepth = depth_;
    if (depth_ > 2) return true;
    Value v{kind, text != nullptr ? *text : std::string(), {}};
    if (depth_ == 0) {
      top = std::move(v);
    } else if (depth_ == 1 && topIsObject()) {
      members.back().second = std::move(v);
    } else if (depth_ == 2 && topIsObject() &&
               std::string_view(members.back().second.kind) == "array") {
      members.back().second.items.push_back(std::move(v));
    }
    return true;
  }
  size_t depth_ = 0;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<JsonField> fields;
};

// The result the binding rules give for what nlohmann read.
Outcome predict(const Collector& c, std::string_view record, std::vector<JsonField> fields) {
  Outcome out;
  if (c.maxDepth > kMaxDepth) {
    out.error = "exceeded max depth";
    return out;
  }
  std::string typeError;
  auto note = [&](std::string_view kind, const std::string& where, const char* type) {
    if (typeError.empty()) {
      typeError = fmt::format("json: cannot unmarshal {} into {} of type {}", kind, where, type);
    }
  };
  const std::string_view top = c.top.kind;
  if (top != "object") {
    if (top != "null") note(top, "value", std::string(record).c_str());
  } else {
    for (const auto& [key, v] : c.members) {
      const std::string_view kind = v.kind;
      JsonField* field = nullptr;
      for (JsonField& f : fields) {
        if (f.key == key) field = &f;
      }
      for (JsonField& f : fields) {
        if (field == nullptr && equalFold(f.key, key)) field = &f;
      }
      if (field == nullptr) continue;
      const std::string where = fmt::format("field {}.{}", record, field->key);
      if (kind == "null") {
        if (field->type == JsonField::Type::kStringList) {
          field->list.clear();
          field->present = false;
        }
      } else if (field->type == JsonField::Type::kString) {
        if (kind == "string") {
          field->text = v.text;
          field->present = true;
        } else {
          note(kind, where, "string");
        }
      } else if (kind != "array") {
        note(kind, where, "[]string");
      } else {
        field->list.clear();
        field->present = true;
        for (const Value& item : v.items) {
          const std::string_view itemKind = item.kind;
          if (itemKind != "string" && itemKind != "null") note(itemKind, where, "string");
          field->list.push_back(itemKind == "string" ? item.text : "");
        }
      }
    }
  }
  if (!typeError.empty()) {
    out.error = typeError;
    return out;
  }
  for (const JsonField& f : fields) {
    if (!f.required) continue;
    if (f.type == JsonField::Type::kString ? !f.text.empty() : f.present) continue;
    if (!out.error.empty()) out.error.push_back('\n');
    out.error += fmt::format(
        "Key: '{}' Error:Field validation for '{}' failed on the 'required' tag", f.name, f.name);
  }
  out.ok = out.error.empty();
  out.fields = std::move(fields);
  return out;
}

struct Record {
  const char* name;
  std::vector<JsonField> fields;
};

std::vector<Record> records() {
  using T = JsonField::Type;
  return {
      {"syncClonesRequest",
       {{"sourcePageId", "SourcePageID", T::kString, true},
        {"targetPageIds", "TargetPageIDs", T::kStringList, true}}},
      {"installAppsRequest", {{"pageIds", "PageIds", T::kStringList, true}}},
      {"saveManifestRequest",
       {{"manifest", "Manifest", T::kString, true},
        {"package", "Package", T::kString, false},
        {"version", "Version", T::kString, false},
        {"pageId", "PageId", T::kString, true}}},
  };
}

std::string describe(const std::vector<JsonField>& fields) {
  std::string out;
  for (const JsonField& f : fields) {
    out += f.key + (f.present ? " present" : " absent") + " text=" + json(f.text).dump(-1, ' ', true, json::error_handler_t::replace) + " list=[";
    for (const std::string& s : f.list) out += json(s).dump(-1, ' ', true, json::error_handler_t::replace) + ",";
    out += "]\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Record> kRecords = records();
  if (size < 1) return 0;
  const Record& record = kRecords[data[0] % kRecords.size()];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<JsonField> fields = record.fields;
  wex::Status bound = wex::web::bindJson(body, record.name, fields);

  Collector events;
  const bool bom = body.starts_with("\xEF\xBB\xBF");
  const bool accepted = json::sax_parse(body.begin(), body.end(), &events,
                                        json::input_format_t::json, /*strict=*/false);
  if (accepted && !bom) {
    Outcome want = predict(events, record.name, record.fields);
    check(bound.has_value() == want.ok, "bindJson accepts differently from the prediction",
          (bound ? std::string("accepted") : bound.error().message()) + " / want " +
              (want.ok ? std::string("accepted") : want.error) + "\n" + body.substr(0, 2000));
    if (!want.ok) {
      check(bound.error().message() == want.error, "bindJson gives another error",
            bound.error().message() + " / want " + want.error + "\n" + body.substr(0, 2000));
    } else {
      for (size_t i = 0; i < fields.size(); ++i) {
        const JsonField& got = fields[i];
        const JsonField& exp = want.fields[i];
        check(got.present == exp.present && got.text == exp.text && got.list == exp.list,
              "bindJson bound other values", describe(fields) + "want\n" + describe(want.fields) +
                                                 body.substr(0, 2000));
      }
    }
  }

  // The same body as a request: refused with 400 and the reader's message, or taken.
  wex::http::Request req;
  req.body = body;
  wex::http::Response res;
  // The reader uses nothing of the service; a platform that is never called will do.
  static const std::unique_ptr<wex::web::Platform> platform = wex::web::gatewayPlatform();
  static wex::web::SessionKeeper sessions(0, std::chrono::seconds(1));
  static wex::web::RunRegistry runs;
  wex::web::Service service{wex::settings(), *platform, sessions, runs};
  wex::web::Context ctx(req, res, service);
  std::vector<JsonField> again = record.fields;
  const bool taken = wex::web::readJsonRequest(ctx, record.name, again);
  check(taken == bound.has_value(), "readJsonRequest and bindJson disagree");
  if (!taken) {
    check(res.status == 400, "a refused body is not answered 400", std::to_string(res.status));
    json answer = json::parse(res.body, nullptr, false);
    check(answer.is_object() && answer.size() == 1 && answer.contains("error") &&
              answer["error"] == "Invalid request: " + bound.error().message(),
          "the refusal does not carry the reader's message", res.body);
  }
  return 0;
}
