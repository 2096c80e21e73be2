// The node-tree rewrite of descriptors, checked against an oracle built on libyaml's own event
// parser: when the rewrite succeeds, its output parses to the same events as the input (every
// document, every anchor, tag and alias) except for the scalars the rewrite is meant to change,
// and those hold exactly their intended new text. When the input is a valid descriptor (its
// first document parses and has a top-level "package"), the rewrite must not fail.
//
// Each input is one descriptor text, rewritten as a version 1 manifest, as a version 2 package
// descriptor and as a version 2 manifest. Templated texts take the line rewrite, fuzzed
// separately.
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor/descriptor.h"
#include "descriptor/yaml_tree.h"
#include "fuzz_util.h"

namespace {

using wex::fuzz::check;
using wex::fuzz::violated;

// Path components: a mapping key's text, or one of these markers (not printable, so no YAML
// scalar can hold them).
const std::string kNonScalarKey = "\x01";  // the value of an alias or collection key
const std::string kInsideKey = "\x02";     // anything inside a collection used as a key
const std::string kItem = "\x03";          // a sequence item

struct Event {
  yaml_event_type_t type;
  std::string anchor;
  std::string tag;
  std::string value;               // scalars
  int document = 0;                // 0 for the first document
  bool isKey = false;              // a mapping key (never edited)
  std::vector<std::string> path;   // for value nodes: the keys and items above
};

struct Parsed {
  std::vector<Event> events;
  bool failed = false;  // the stream ends in a parse error after `events`
  bool firstDocumentComplete = false;
  size_t maxDepth = 0;  // deepest nesting of collections
  bool unknownAliasInFirst = false;  // the first document refers to an anchor it never defined
};

std::string str(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

Parsed parseEvents(std::string_view text) {
  struct Frame {
    bool mapping;
    bool expectKey = true;
    bool insideKey;  // this collection is (inside) a key
    std::string key;
  };
  Parsed out;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<Frame> frames;
  std::set<std::string> anchors;  // defined so far in the current document
  int document = -1;
  for (;;) {
    yaml_event_t ev;
    if (yaml_parser_parse(&parser, &ev) == 0) {
      out.failed = true;
      break;
    }
    Event e{ev.type, {}, {}, {}, document, false, {}};
    const bool isNode = ev.type == YAML_SCALAR_EVENT || ev.type == YAML_ALIAS_EVENT ||
                        ev.type == YAML_MAPPING_START_EVENT ||
                        ev.type == YAML_SEQUENCE_START_EVENT;
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        e.document = ++document;
        anchors.clear();
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (document == 0) out.firstDocumentComplete = true;
        break;
      case YAML_SCALAR_EVENT:
        e.anchor = str(ev.data.scalar.anchor);
        e.tag = str(ev.data.scalar.tag);
        e.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        break;
      case YAML_ALIAS_EVENT:
        e.anchor = str(ev.data.alias.anchor);
        if (document == 0 && anchors.count(e.anchor) == 0) out.unknownAliasInFirst = true;
        break;
      case YAML_MAPPING_START_EVENT:
        e.anchor = str(ev.data.mapping_start.anchor);
        e.tag = str(ev.data.mapping_start.tag);
        break;
      case YAML_SEQUENCE_START_EVENT:
        e.anchor = str(ev.data.sequence_start.anchor);
        e.tag = str(ev.data.sequence_start.tag);
        break;
      default: break;
    }
    if (isNode && ev.type != YAML_ALIAS_EVENT && !e.anchor.empty()) anchors.insert(e.anchor);
    if (isNode) {
      bool insideKey = false;
      for (size_t i = 0; i + 1 < frames.size(); ++i) {
        const Frame& f = frames[i];
        e.path.push_back(f.insideKey ? kInsideKey : f.mapping ? f.key : kItem);
        insideKey = insideKey || f.insideKey;
      }
      if (!frames.empty()) {
        Frame& f = frames.back();
        insideKey = insideKey || f.insideKey;
        if (f.mapping && f.expectKey) {
          e.isKey = true;
          f.key = ev.type == YAML_SCALAR_EVENT ? e.value : kNonScalarKey;
        }
        e.path.push_back(f.insideKey || e.isKey ? kInsideKey : f.mapping ? f.key : kItem);
        if (f.mapping) f.expectKey = !f.expectKey;
      }
      if (ev.type == YAML_MAPPING_START_EVENT || ev.type == YAML_SEQUENCE_START_EVENT) {
        frames.push_back(Frame{ev.type == YAML_MAPPING_START_EVENT, true,
                               insideKey || e.isKey, {}});
        out.maxDepth = std::max(out.maxDepth, frames.size());
      }
    }
    if (ev.type == YAML_MAPPING_END_EVENT || ev.type == YAML_SEQUENCE_END_EVENT) frames.pop_back();
    const bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    out.events.push_back(std::move(e));
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return out;
}

std::string replaceAll(const std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos).append(to);
  }
  return out.append(text, pos);
}

enum class Kind { kManifest, kPackageDescriptor, kV2Manifest };

struct Edits {
  bool identity = false;     // name, package, locales
  bool application = false;  // routes, subdomain, upstreams
  std::string oldPkg, newPkg, nameSuffix, cloneSuffix;
};

bool is(const std::vector<std::string>& path, std::initializer_list<std::string_view> want) {
  if (path.size() != want.size()) return false;
  size_t i = 0;
  for (std::string_view w : want) {
    const std::string& p = path[i++];
    if (w == "*" ? p == kInsideKey || p == kItem : p != w) return false;
  }
  return true;
}

// The text a value scalar of the first document should have after the rewrite.
std::string expectedValue(const Event& e, const Edits& edits) {
  const auto& p = e.path;
  if (edits.identity) {
    if (is(p, {"name"}) || is(p, {"locales", "*", "name"})) return e.value + edits.nameSuffix;
    if (is(p, {"package"})) return edits.newPkg;
  }
  if (edits.application) {
    if (is(p, {"application", "subdomain"})) return e.value + edits.cloneSuffix;
    if (is(p, {"application", "routes", kItem}) ||
        is(p, {"application", "upstreams", kItem, "backend"})) {
      return replaceAll(e.value, edits.oldPkg, edits.newPkg);
    }
  }
  return e.value;
}

std::string describe(const Event& e) {
  std::string s = "event " + std::to_string(e.type) + " doc " + std::to_string(e.document);
  s += " anchor '" + e.anchor + "' tag '" + e.tag + "' value '" + e.value + "' path";
  for (const auto& c : e.path) s += " /" + c;
  return s;
}

void checkRewrite(std::string_view input, const Parsed& in, Kind kind, int64_t index) {
  const std::string pattern = " (Clone %d)";
  // The first top-level "package" key of the first document and its value, as the oracle sees
  // them (a value that is not a scalar counts as an empty id).
  bool hasPackage = false;
  std::string oldPkg;
  for (size_t i = 0; i + 1 < in.events.size() && !hasPackage; ++i) {
    const Event& e = in.events[i];
    if (e.document > 0) break;
    if (e.isKey && e.path.size() == 1 && e.type == YAML_SCALAR_EVENT && e.value == "package") {
      hasPackage = true;
      const Event& v = in.events[i + 1];
      oldPkg = v.type == YAML_SCALAR_EVENT ? v.value : "";
    }
  }

  Edits edits;
  wex::Result<std::string> out;
  switch (kind) {
    case Kind::kManifest:
    case Kind::kPackageDescriptor:
      edits.identity = true;
      edits.application = kind == Kind::kManifest;
      edits.oldPkg = oldPkg;
      edits.newPkg = oldPkg + ".clone" + std::to_string(index);
      out = kind == Kind::kManifest ? wex::modifyManifest(input, index, pattern)
                                    : wex::modifyPackageManifest(input, index, pattern);
      if (!hasPackage) {
        check(!out, "a descriptor without a top-level package was rewritten");
        return;
      }
      break;
    case Kind::kV2Manifest:
      edits.application = true;
      edits.oldPkg = "org.example.board";
      edits.newPkg = "org.example.board.clone" + std::to_string(index);
      out = wex::modifyV2Manifest(input, edits.oldPkg, edits.newPkg, index);
      break;
  }
  edits.nameSuffix = " (Clone " + std::to_string(index) + ")";
  edits.cloneSuffix = "-clone" + std::to_string(index);
  if (!out) violated("a valid descriptor was refused", out.error().message());

  const Parsed got = parseEvents(*out);
  const std::string context = "input:\n" + std::string(input) + "\noutput:\n" + *out;
  check(!got.failed || in.failed, "the rewritten descriptor does not parse", context);
  check(got.events.size() >= in.events.size() || got.failed,
        "the rewritten descriptor has fewer events", context);
  const size_t n = std::min(in.events.size(), got.events.size());
  for (size_t i = 0; i < n; ++i) {
    Event want = in.events[i];
    if (want.type == YAML_SCALAR_EVENT && want.document == 0 && !want.isKey) {
      want.value = expectedValue(want, edits);
    }
    const Event& have = got.events[i];
    if (have.type != want.type || have.anchor != want.anchor || have.tag != want.tag ||
        have.value != want.value || have.isKey != want.isKey || have.path != want.path) {
      violated("the rewritten descriptor differs from the intended one",
               "want " + describe(want) + "\nhave " + describe(have) + "\n" + context);
    }
  }
  if (!in.failed) check(got.events.size() == in.events.size(), "event count differs", context);
}

// WEX_FUZZ_SKIP=breaks,anchors,column0 leaves out inputs of a class with a fault already known,
// so that a long run can find others: "breaks" the Unicode line breaks NEL, LS and PS, "anchors"
// an anchor ended by a character that may touch it (":" in "&a:b", "?", ",", "]", "}", "%",
// "@", "`"), "column0" a block scalar whose header starts a line.
bool skipped(std::string_view input) {
  static const std::string skip = [] {
    const char* s = std::getenv("WEX_FUZZ_SKIP");
    return std::string(s != nullptr ? s : "");
  }();
  if (skip.empty()) return false;
  if (skip.find("breaks") != std::string::npos &&
      (input.find("\xc2\x85") != std::string_view::npos ||
       input.find("\xe2\x80\xa8") != std::string_view::npos ||
       input.find("\xe2\x80\xa9") != std::string_view::npos)) {
    return true;
  }
  if (skip.find("column0") != std::string::npos) {
    for (size_t at = 0; at < input.size(); at = input.find('\n', at) + 1) {
      if (input[at] == '|' || input[at] == '>') return true;
      if (input.find('\n', at) == std::string_view::npos) break;
    }
  }
  if (skip.find("anchors") != std::string::npos) {
    for (size_t at = input.find('&'); at != std::string_view::npos; at = input.find('&', at + 1)) {
      size_t end = at + 1;
      while (end < input.size() && (std::isalnum(static_cast<unsigned char>(input[end])) != 0 ||
                                    input[end] == '-' || input[end] == '_')) {
        ++end;
      }
      if (end < input.size() && std::string_view("?:,]}%@`").find(input[end]) != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (wex::hasTemplateDirectives(input) || skipped(input)) return 0;
  // UTF-16 descriptors are refused by design.
  if (input.starts_with("\xff\xfe") || input.starts_with("\xfe\xff")) return 0;
  const Parsed in = parseEvents(input);
  // The rewrite reads the first document only; an input whose first document does not parse
  // (or refers to an anchor it never defines) may be refused, but what it writes must not
  // parse worse than the input.
  if (!in.firstDocumentComplete || in.unknownAliasInFirst) {
    for (auto* f : {&wex::modifyManifest, &wex::modifyPackageManifest}) {
      auto out = f(input, 1, " (Clone %d)");
      if (out) check(!parseEvents(*out).failed || in.failed, "rewrite of a broken text broke it");
    }
    return 0;
  }
  // Deeper nesting is refused by design.
  if (in.maxDepth > static_cast<size_t>(wex::kMaxYamlDepth)) return 0;
  const int64_t index = 1 + static_cast<int64_t>(size % 999);
  checkRewrite(input, in, Kind::kManifest, index);
  checkRewrite(input, in, Kind::kPackageDescriptor, index);
  checkRewrite(input, in, Kind::kV2Manifest, index);
  return 0;
}
