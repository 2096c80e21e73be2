#include "descriptor/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "descriptor/scalar_render.h"

namespace wex {

void YamlNode::setText(std::string text) {
  if (kind_ != YamlKind::kScalar || text == text_) return;
  text_ = std::move(text);
  changed_ = true;
}

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// libyaml's marks count characters; the splices need byte offsets. The mapper walks the UTF-8
// text with a cursor, forward or backward, so that marks in source order cost linear time.
class MarkMapper {
 public:
  MarkMapper(std::string_view text, size_t base) : text_(text), base_(base) {}

  size_t byteOf(size_t charIndex) {
    while (char_ < charIndex && byte_ < text_.size()) {
      byte_ +=
          std::min(sequenceLength(static_cast<unsigned char>(text_[byte_])), text_.size() - byte_);
      ++char_;
    }
    while (char_ > charIndex) {
      do {
        --byte_;
      } while (byte_ > 0 && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80);
      --char_;
    }
    return base_ + byte_;
  }

 private:
  static size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
  }

  std::string_view text_;
  size_t base_;
  size_t char_ = 0;
  size_t byte_ = 0;
};

struct ParserHandle {
  yaml_parser_t parser;
  bool ready = false;
  ParserHandle() { ready = yaml_parser_initialize(&parser) != 0; }
  ~ParserHandle() {
    if (ready) yaml_parser_delete(&parser);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  EventHandle() = default;
  ~EventHandle() { yaml_event_delete(&event); }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
};

Error parseError(std::string message) {
  return wrap("failed to parse YAML", Error(std::move(message)));
}

std::string atLine(size_t line, size_t column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

// Line and column (0-based, in characters) of a byte offset, for reader errors, which carry
// only an offset.
std::pair<size_t, size_t> lineColumnAt(std::string_view text, size_t offset) {
  size_t line = 0;
  size_t column = 0;
  offset = std::min(offset, text.size());
  for (size_t i = 0; i < offset; ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      column = 0;
    } else if (c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

Error parserError(const yaml_parser_t& parser, std::string_view text) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "unknown error";
  switch (parser.error) {
    case YAML_MEMORY_ERROR: return parseError("out of memory");
    case YAML_READER_ERROR: {
      auto [line, column] = lineColumnAt(text, parser.problem_offset);
      return parseError(atLine(line, column) + ": " + problem);
    }
    default: {
      std::string message =
          atLine(parser.problem_mark.line, parser.problem_mark.column) + ": " + problem;
      if (parser.context != nullptr) {
        message += std::string(" (") + parser.context + " at " +
                   atLine(parser.context_mark.line, parser.context_mark.column) + ")";
      }
      return parseError(std::move(message));
    }
  }
}

// Length of the line break at `pos` (LF, CR, CR LF, NEL, LS, PS), 0 when there is none.
size_t breakLength(std::string_view s, size_t pos) {
  if (s[pos] == '\n') return 1;
  if (s[pos] == '\r') return pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
  if (s.substr(pos, 2) == "\xC2\x85") return 2;
  if (s.substr(pos, 3) == "\xE2\x80\xA8" || s.substr(pos, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

bool isSeparator(std::string_view s, size_t pos) {
  return s[pos] == ' ' || s[pos] == '\t' || breakLength(s, pos) > 0;
}

// An anchor name as libyaml scans it: letters, digits, "_" and "-". It ends at the first other
// character, which may be a ":" that already belongs to the scalar ("&a:x" is the anchor "a" on
// the plain scalar ":x").
bool isAnchorChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

// Whether `pos` begins a line: the text's start or just after a line break.
bool atLineStart(std::string_view s, size_t pos) {
  if (pos == 0 || s[pos - 1] == '\n' || s[pos - 1] == '\r') return true;
  if (pos >= 2 && s.substr(pos - 2, 2) == "\xC2\x85") return true;
  return pos >= 3 &&
         (s.substr(pos - 3, 3) == "\xE2\x80\xA8" || s.substr(pos - 3, 3) == "\xE2\x80\xA9");
}

// A scalar event's start mark stands on its anchor or tag when it has one; the scalar's own text
// begins after these properties and the blanks, line breaks and comments around them. A tag runs
// to the next blank or line break (or "," in a flow collection). A byte order mark that begins a
// line is passed over as libyaml does: it is no part of the text.
size_t skipProperties(std::string_view s, size_t pos, size_t end, bool inFlow) {
  while (pos < end) {
    if (size_t n = breakLength(s, pos); n > 0) {
      pos += n;
    } else if (s.substr(pos, kUtf8Bom.size()) == kUtf8Bom && atLineStart(s, pos)) {
      pos += kUtf8Bom.size();
    } else if (s[pos] == ' ' || s[pos] == '\t') {
      ++pos;
    } else if (s[pos] == '#') {
      while (pos < end && breakLength(s, pos) == 0) ++pos;
    } else if (s[pos] == '&') {
      ++pos;
      while (pos < end && isAnchorChar(s[pos])) ++pos;
    } else if (s[pos] == '!') {
      while (pos < end && !isSeparator(s, pos) && !(inFlow && s[pos] == ',')) ++pos;
    } else {
      break;
    }
  }
  return pos;
}

std::string optionalText(const yaml_char_t* s) {
  return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

ScalarStyle scalarStyle(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::kFolded;
    default: return ScalarStyle::kPlain;
  }
}

}  // namespace

// Builds the tree of the first document from libyaml's events, with an explicit stack of open
// collections instead of recursion.
class YamlTreeBuilder {
 public:
  static Result<YamlDocument> build(std::string_view source) {
    YamlDocument doc;
    doc.source_ = std::string(source);
    const std::string_view all = doc.source_;
    if (all.starts_with("\xFE\xFF") || all.starts_with("\xFF\xFE")) {
      return fail(parseError("line 1, column 1: UTF-16 text is not supported"));
    }
    // libyaml would skip a byte order mark without counting it in its marks.
    const size_t base = all.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
    const std::string_view text = all.substr(base);

    ParserHandle handle;
    if (!handle.ready) return fail(parseError("out of memory"));
    yaml_parser_set_input_string(&handle.parser,
                                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&handle.parser, YAML_UTF8_ENCODING);

    MarkMapper marks(text, base);
    std::vector<YamlNode*> open;
    std::unordered_set<std::string> anchors;
    for (;;) {
      EventHandle ev;
      if (yaml_parser_parse(&handle.parser, &ev.event) == 0) {
        return fail(parserError(handle.parser, text));
      }
      const yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT: return doc;
        case YAML_SCALAR_EVENT: {
          YamlNode* node = add(doc, open);
          node->kind_ = YamlKind::kScalar;
          node->text_.assign(reinterpret_cast<const char*>(e.data.scalar.value),
                             e.data.scalar.length);
          node->style_ = scalarStyle(e.data.scalar.style);
          node->anchor_ = optionalText(e.data.scalar.anchor);
          node->tag_ = optionalText(e.data.scalar.tag);
          const size_t start = marks.byteOf(e.start_mark.index);
          const size_t end = marks.byteOf(e.end_mark.index);
          if (node->style_ == ScalarStyle::kPlain && node->text_.empty()) {
            // No text in the source: a value can be written at the end of the properties.
            node->hasSourceText_ = false;
            node->start_ = node->end_ = end;
          } else {
            const bool hasProperties =
                e.data.scalar.anchor != nullptr || e.data.scalar.tag != nullptr;
            node->start_ = hasProperties
                               ? skipProperties(all, start, end,
                                                !open.empty() && (open.back()->flowStyle_ ||
                                                                  open.back()->inFlow_))
                               : start;
            node->end_ = end;
          }
          if (!node->anchor_.empty()) anchors.insert(node->anchor_);
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string anchor = optionalText(e.data.alias.anchor);
          if (!anchors.contains(anchor)) {
            return fail(parseError(atLine(e.start_mark.line, e.start_mark.column) +
                                   ": unknown anchor '" + anchor + "' referenced"));
          }
          YamlNode* node = add(doc, open);
          node->kind_ = YamlKind::kAlias;
          node->anchor_ = std::move(anchor);
          node->start_ = marks.byteOf(e.start_mark.index);
          node->end_ = marks.byteOf(e.end_mark.index);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (open.size() >= static_cast<size_t>(kMaxYamlDepth)) {
            return fail(parseError(atLine(e.start_mark.line, e.start_mark.column) +
                                   ": collections nested deeper than " +
                                   std::to_string(kMaxYamlDepth) + " levels"));
          }
          YamlNode* node = add(doc, open);
          if (e.type == YAML_MAPPING_START_EVENT) {
            node->kind_ = YamlKind::kMapping;
            node->flowStyle_ = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
            node->anchor_ = optionalText(e.data.mapping_start.anchor);
            node->tag_ = optionalText(e.data.mapping_start.tag);
          } else {
            node->kind_ = YamlKind::kSequence;
            node->flowStyle_ = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
            node->anchor_ = optionalText(e.data.sequence_start.anchor);
            node->tag_ = optionalText(e.data.sequence_start.tag);
          }
          // A block collection's start event ends where its first entry stands: its indentation.
          node->indentColumn_ = e.end_mark.column;
          node->start_ = marks.byteOf(e.start_mark.index);
          if (!node->anchor_.empty()) anchors.insert(node->anchor_);
          open.push_back(node);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!open.empty()) {
            open.back()->end_ = std::max(open.back()->start_, marks.byteOf(e.end_mark.index));
            open.pop_back();
          }
          break;
        default: break;
      }
    }
  }

 private:
  static YamlNode* add(YamlDocument& doc, const std::vector<YamlNode*>& open) {
    doc.nodes_.push_back(std::make_unique<YamlNode>());
    YamlNode* node = doc.nodes_.back().get();
    if (open.empty()) {
      doc.root_ = node;
    } else {
      YamlNode* parent = open.back();
      node->parent_ = parent;
      node->inFlow_ = parent->flowStyle_ || parent->inFlow_;
      parent->children_.push_back(node);
    }
    return node;
  }
};

Result<YamlDocument> YamlDocument::parse(std::string_view source) {
  return YamlTreeBuilder::build(source);
}

namespace {

struct Splice {
  size_t from;
  size_t to;
  std::string text;
};

// The first line break (any of YAML's: LF, CR, NEL, LS, PS) in [from, end), or `end`.
size_t findBreak(std::string_view s, size_t from, size_t end) {
  for (size_t i = from; i < end; ++i) {
    if (breakLength(s, i) > 0) return i;
  }
  return end;
}

// Length of the blank or line break that ends just before `pos`, 0 when there is none.
size_t whitespaceBefore(std::string_view s, size_t pos) {
  if (pos == 0) return 0;
  const char c = s[pos - 1];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 1;
  if (pos >= 2 && s.substr(pos - 2, 2) == "\xC2\x85") return 2;
  if (pos >= 3 &&
      (s.substr(pos - 3, 3) == "\xE2\x80\xA8" || s.substr(pos - 3, 3) == "\xE2\x80\xA9")) {
    return 3;
  }
  return 0;
}

// The column of `pos` when only blanks, after a byte order mark that may begin the line, stand
// before it on its line; npos otherwise. Columns are libyaml's: that byte order mark is passed
// over as one character, except at the start of the text, where it is not read at all.
size_t columnIfFirstOnLine(std::string_view s, size_t pos) {
  size_t i = pos;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  size_t column = pos - i;
  if (i >= kUtf8Bom.size() && s.substr(i - kUtf8Bom.size(), kUtf8Bom.size()) == kUtf8Bom &&
      atLineStart(s, i - kUtf8Bom.size())) {
    i -= kUtf8Bom.size();
    if (i > 0) ++column;
  }
  return atLineStart(s, i) ? column : std::string_view::npos;
}

// A block scalar becomes a double-quoted one on its header line. The header's comment and
// everything after the last line of content (trailing blank lines, the next line's indentation)
// stay; the content lines go. A header that stands first on its own line may sit at the
// indentation of its parent's keys (a block scalar is allowed there, a quoted one would read as
// the next key): the quoted scalar is then indented one column further.
Splice blockScalarSplice(std::string_view s, const YamlNode& node, size_t parentIndent,
                         std::string rendered) {
  size_t pos = node.start();
  const size_t end = node.end();
  if (pos < end && (s[pos] == '|' || s[pos] == '>')) ++pos;
  while (pos < end && (s[pos] == '+' || s[pos] == '-' || (s[pos] >= '0' && s[pos] <= '9'))) ++pos;
  const size_t headerBreak = findBreak(s, pos, end);
  // Trailing lines of blanks stay. A tab is content: past the indentation only spaces are
  // blanks, and a kept line holding a tab would no longer parse after the quoted scalar.
  size_t contentEnd = end;
  while (contentEnd > pos && s[contentEnd - 1] != '\t') {
    const size_t n = whitespaceBefore(s, contentEnd);
    if (n == 0) break;
    contentEnd -= n;
  }
  const size_t tail = std::max(findBreak(s, contentEnd, end), headerBreak);
  const size_t column = columnIfFirstOnLine(s, node.start());
  if (column != std::string_view::npos && column <= parentIndent) {
    rendered.insert(0, parentIndent + 1 - column, ' ');
  }
  rendered.append(s.substr(pos, headerBreak - pos));
  rendered.append(s.substr(tail, end - tail));
  return {node.start(), end, std::move(rendered)};
}

// What goes after a flow scalar's new text, which never spans lines, so that everything after it
// keeps its line and column: the old text's line breaks, then a blank for each character the old
// text had on its last line. Whether a flow collection spans lines decides whether it may be an
// implicit key, so text after it on the same line would otherwise be read anew.
std::string samePlaceAfter(std::string_view s, size_t from, size_t to) {
  std::string out;
  size_t lastLine = std::string_view::npos;
  for (size_t i = from; i < to;) {
    if (const size_t n = breakLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
      lastLine = i;
    } else {
      ++i;
    }
  }
  if (lastLine == std::string_view::npos) return out;
  for (size_t i = lastLine; i < to; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(' ');  // not a UTF-8 tail
  }
  return out;
}

// Where the blanks and line breaks that begin at `from` end.
size_t trailingWhiteEnd(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && isSeparator(s, i)) i += std::max<size_t>(breakLength(s, i), 1);
  return i;
}

// Between a key and where its missing value would stand: is there a ":" (comments skipped)?
bool hasValueIndicator(std::string_view s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (s[i] == ':') return true;
    if (s[i] == '#') {
      while (i < to && breakLength(s, i) == 0) ++i;
    }
  }
  return false;
}

const YamlNode* keyOf(const YamlNode& value) {
  const YamlNode* parent = value.parent();
  if (parent == nullptr || !parent->isMapping()) return nullptr;
  const auto& c = parent->children();
  for (size_t i = 1; i < c.size(); i += 2) {
    if (c[i] == &value) return c[i - 1];
  }
  return nullptr;
}

}  // namespace

std::string YamlDocument::render() const {
  const std::string_view s = source_;
  std::vector<Splice> splices;
  for (const auto& owned : nodes_) {
    const YamlNode& node = *owned;
    if (!node.changed()) continue;
    std::string rendered = renderScalar(node.text(), node.style(), node.inFlow());
    if (node.style() == ScalarStyle::kLiteral || node.style() == ScalarStyle::kFolded) {
      const YamlNode* parent = node.parent();
      const size_t parentIndent =
          parent != nullptr && !parent->flowStyle() ? parent->indentColumn_ : 0;
      splices.push_back(blockScalarSplice(s, node, parentIndent, std::move(rendered)));
    } else if (node.hasSourceText_) {
      // Text that touches its anchor ("&a:x": the anchor ends at the ":") stays touching only
      // while it begins with the same character; other text would run on into the anchor's name
      // (or be no YAML at all), so a blank goes between them.
      const size_t at = node.start();
      const bool touches = (!node.anchor().empty() || !node.tag().empty()) && at < s.size() &&
                           whitespaceBefore(s, at) == 0;
      if (touches && (rendered.empty() || rendered[0] != s[at])) rendered.insert(0, 1, ' ');
      size_t to = node.end();
      if (node.inFlow()) {
        rendered += samePlaceAfter(s, at, to);
      } else if (node.style() == ScalarStyle::kPlain && !plainAllowed(node.text(), false)) {
        // A plain scalar now quoted: the YAML reader took the blank lines after it as the plain
        // scalar's trailing white space, where a tab is allowed; after a quoted one a tab that
        // begins a line no longer parses, so tabs become blanks.
        to = trailingWhiteEnd(s, to);
        std::string white(s.substr(node.end(), to - node.end()));
        std::replace(white.begin(), white.end(), '\t', ' ');
        rendered += white;
      }
      splices.push_back({at, to, std::move(rendered)});
    } else {
      const size_t at = node.start();
      const YamlNode* key = keyOf(node);
      if (key != nullptr && !hasValueIndicator(s, key->end(), at)) {
        // A key written without ":" ("? key" or "{key}"): the value needs its indicator, right
        // after the key in a flow mapping, on a line of its own under the "?" in a block one.
        std::string insert =
            node.inFlow() ? ": " : "\n" + std::string(node.parent()->indentColumn_, ' ') + ": ";
        splices.push_back({key->end(), key->end(), insert + rendered});
      } else {
        const bool needBlank = whitespaceBefore(s, at) == 0;
        splices.push_back({at, at, (needBlank ? " " : "") + rendered});
      }
    }
  }
  if (splices.empty()) return source_;
  std::stable_sort(splices.begin(), splices.end(),
                   [](const Splice& a, const Splice& b) { return a.from < b.from; });
  std::string out;
  out.reserve(source_.size() + 64);
  size_t pos = 0;
  for (const Splice& sp : splices) {
    out.append(s.substr(pos, sp.from - pos));
    out.append(sp.text);
    pos = sp.to;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace wex
