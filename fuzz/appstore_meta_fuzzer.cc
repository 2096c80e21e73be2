// The app-store metadata decoder (`decodeAppConfig`) against nlohmann/json read another way:
// from the bytes through its event interface into a document, without looking past the first
// value (as the decoder does). The decoder gives a result exactly when that reading accepts the
// body and the document has the expected shape (null, or an object whose "version" member,
// matched without regard to ASCII case, is absent, null or an object whose "pkg_path" member is
// absent, null or a string), and the result holds that string.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "platform/package_source.h"

namespace {

using wex::fuzz::check;
using Doc = nlohmann::ordered_json;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member named `key`: the one spelled exactly so, else the last one that matches it without
// regard to case; null when none does.
const Doc* member(const Doc& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  const Doc* found = nullptr;
  for (const auto& [k, v] : object.items()) {
    if (sameFolded(k, key)) found = &v;
  }
  return found;
}

struct Expected {
  bool ok = false;
  std::string pkgPath;
};

Expected expect(const Doc& doc) {
  if (doc.is_null()) return {true, ""};
  if (!doc.is_object()) return {};
  const Doc* version = member(doc, "version");
  if (version == nullptr || version->is_null()) return {true, ""};
  if (!version->is_object()) return {};
  const Doc* path = member(*version, "pkg_path");
  if (path == nullptr || path->is_null()) return {true, ""};
  if (!path->is_string()) return {};
  return {true, path->get<std::string>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto config = wex::decodeAppConfig(body);

  Doc doc;
  nlohmann::detail::json_sax_dom_parser<Doc> builder(doc, /*allow_exceptions=*/false);
  const bool accepted = Doc::sax_parse(body.begin(), body.end(), &builder,
                                       Doc::input_format_t::json, /*strict=*/false);
  if (!accepted) {
    check(!config.has_value(), "a result for a body that nlohmann refuses",
          config ? config->Version.PkgPath : "");
    return 0;
  }
  Expected want = expect(doc);
  check(config.has_value() == want.ok, "decodeAppConfig accepts differently from the document",
        config ? "accepted: " + config->Version.PkgPath : config.error().message());
  if (want.ok) {
    check(config->Version.PkgPath == want.pkgPath, "decodeAppConfig read another pkg_path",
          config->Version.PkgPath + " / want " + want.pkgPath);
  } else {
    check(!config.error().message().empty(), "a refusal without a reason");
  }
  return 0;
}
