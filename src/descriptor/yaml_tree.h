// A small YAML node tree for in-place edits of descriptor files.
//
// The first document of a UTF-8 text is read with libyaml's event parser into nodes that
// remember where they stand in the source: every scalar knows the byte span of its own text
// (anchor and tag excluded), its style and whether it sits inside a flow collection. Edits change
// scalar texts only; `YamlDocument::render` then returns the source with each changed scalar
// re-rendered and spliced into its span, every other byte untouched.
//
// Nodes live in an arena owned by the document, so building and freeing never recurse; nesting
// deeper than kMaxYamlDepth collections is refused while parsing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wex {

inline constexpr int kMaxYamlDepth = 10000;

enum class YamlKind { kScalar, kMapping, kSequence, kAlias };

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

class YamlNode {
 public:
  YamlKind kind() const { return kind_; }
  bool isScalar() const { return kind_ == YamlKind::kScalar; }
  bool isMapping() const { return kind_ == YamlKind::kMapping; }
  bool isSequence() const { return kind_ == YamlKind::kSequence; }
  bool isAlias() const { return kind_ == YamlKind::kAlias; }

  // The text of a scalar; empty for every other kind (collections and aliases have no text).
  const std::string& text() const { return text_; }
  // True when `text()` equals `s` and this node is a scalar.
  bool isScalarText(std::string_view s) const { return isScalar() && text_ == s; }
  ScalarStyle style() const { return style_; }
  // Collections: written in flow style ("[...]", "{...}").
  bool flowStyle() const { return flowStyle_; }
  // Inside a flow collection, where a plain scalar may not hold flow indicators.
  bool inFlow() const { return inFlow_; }
  // A node's anchor; for an alias, the anchor it refers to.
  const std::string& anchor() const { return anchor_; }
  const std::string& tag() const { return tag_; }
  // Byte span [start, end) in the source. For a scalar it is the scalar's own text, quotes and
  // block header included; an empty plain scalar that has no text in the source has start == end
  // at the place libyaml reports for it.
  size_t start() const { return start_; }
  size_t end() const { return end_; }

  // Mapping: keys and values alternating (key, value, key, value, ...). Sequence: the items.
  const std::vector<YamlNode*>& children() const { return children_; }
  YamlNode* parent() const { return parent_; }

  // Replaces the text of a scalar. Collections have no text and aliases are never edited: for
  // them this does nothing. Setting the text it already has leaves the node unchanged.
  void setText(std::string text);
  // The text was changed by `setText`.
  bool changed() const { return changed_; }

 private:
  friend class YamlDocument;
  friend class YamlTreeBuilder;

  YamlKind kind_ = YamlKind::kScalar;
  ScalarStyle style_ = ScalarStyle::kPlain;
  bool flowStyle_ = false;
  bool inFlow_ = false;
  bool changed_ = false;
  bool hasSourceText_ = true;  // false for an empty plain scalar made up by the parser
  std::string text_;
  std::string anchor_;
  std::string tag_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t indentColumn_ = 0;  // block mappings: the column of their keys
  YamlNode* parent_ = nullptr;
  std::vector<YamlNode*> children_;
};

class YamlDocument {
 public:
  // Reads the first document of `source` (UTF-8, an optional byte order mark). Later documents
  // are not read. Errors: "failed to parse YAML: line L, column C: <problem>" with libyaml's
  // problem text (and its context in parentheses), also for UTF-16 input, an alias to an
  // unknown anchor and collections nested deeper than kMaxYamlDepth.
  static Result<YamlDocument> parse(std::string_view source);

  YamlDocument(YamlDocument&&) noexcept = default;
  YamlDocument& operator=(YamlDocument&&) noexcept = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;
  ~YamlDocument() = default;

  // The document's root node; nullptr when the source holds no document at all.
  YamlNode* root() { return root_; }
  const YamlNode* root() const { return root_; }

  // The source with every changed scalar re-rendered and spliced in; the source itself when
  // nothing changed.
  std::string render() const;

 private:
  YamlDocument() = default;
  friend class YamlTreeBuilder;

  std::string source_;
  std::vector<std::unique_ptr<YamlNode>> nodes_;  // every node, in source order
  YamlNode* root_ = nullptr;
};

}  // namespace wex
