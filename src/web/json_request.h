// JSON request bodies: a reader that takes the first JSON value of a body (later bytes are not
// looked at), binds object keys to record fields without regard to case, and checks "required"
// rules. Its messages are what clients see after "Invalid request: ".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wex::web {

class Context;

// One field of a request record.
struct JsonField {
  enum class Type { kString, kStringList };
  JsonField(std::string jsonKey, std::string fieldName, Type fieldType, bool isRequired)
      : key(std::move(jsonKey)),
        name(std::move(fieldName)),
        type(fieldType),
        required(isRequired) {}

  std::string key;   // the JSON key ("pageIds")
  std::string name;  // the record field ("PageIds"), named in validation messages
  Type type = Type::kString;
  bool required = false;
  // Results.
  std::string text;               // kString
  std::vector<std::string> list;  // kStringList
  bool present = false;           // the key was given with a value other than null
};

// Reads the first JSON value of `body` into `fields` (a record named `record` in messages).
// Errors: "EOF" for a body without a value, "unexpected EOF" for one that ends inside it, the
// syntax error ("invalid character 'x' looking for beginning of value"), a type error
// ("json: cannot unmarshal number into field syncRequest.sourcePageId of type string"), or the
// broken rules, one line each: "Key: 'PageIds' Error:Field validation for 'PageIds' failed on
// the 'required' tag".
Status bindJson(std::string_view body, std::string_view record, std::vector<JsonField>& fields);

// The most a JSON request body may hold: lists of ids, and a manifest to save (whose
// descriptors are bounded again when they are written).
inline constexpr size_t kMaxJsonListBody = size_t{1} << 20;
inline constexpr size_t kMaxJsonManifestBody = size_t{64} << 20;

// Binds the body that the server read for `ctx`; false when the refusal has been answered: 400
// with {"error": "Invalid request: " + message}, or 413 for a body above its route's bound.
bool readJsonRequest(Context& ctx, std::string_view record, std::vector<JsonField>& fields);

}  // namespace wex::web
