// The node tree: what it reads, where its scalars stand in the source, how changed scalars are
// written back, and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "descriptor/scalar_render.h"
#include "descriptor/yaml_tree.h"
#include "testing/test_util.h"

namespace wex {
namespace {

// Parses YAML text into a tree, checks the kinds, byte spans and errors it reports, then changes
// scalars and compares the rendered text. The path under test runs from parse to nodes that know
// their place in the source, through setText, to render, which copies the source and swaps in only
// the changed spans. The last tests take renderScalar alone, which chooses how a string is written
// so that it reads back as the same string. The two helpers here serve the tree tests: one parses
// text that must be valid, the other finds a mapping value by key.
YamlDocument parseOk(std::string_view text) {
  auto doc = YamlDocument::parse(text);
  EXPECT_TRUE(doc) << doc.error().message();
  // EXPECT_TRUE records a failure and carries on, and the ASSERT macros cannot be used in a
  // function that returns a value. Stopping here keeps the line below from dereferencing a failed
  // result.
  if (!doc) std::abort();
  return std::move(*doc);
}

// The value node of `key` in mapping `m`.
YamlNode* valueOf(YamlNode* m, std::string_view key) {
  const auto& c = m->children();
  // A mapping keeps its children flat as key, value, key, value, so the loop steps by two and the
  // value stands right after its key. With a repeated key the first one wins.
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    if (c[i]->isScalarText(key)) return c[i + 1];
  }
  // Most tests use the result without checking it, so the key they ask for must be in their text.
  return nullptr;
}

TEST(YamlTree, ShapeAndKinds) {
  YamlDocument doc = parseOk(
      "a: x\n"
      "b: [1, {c: d}]\n"
      "e: &anc 'q'\n"
      "f: *anc\n"
      "g:\n  - |\n    lit\n");
  YamlNode* root = doc.root();
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(root->isMapping());
  // Five pairs, each counted as a key node and a value node.
  ASSERT_EQ(root->children().size(), 10u);
  EXPECT_TRUE(valueOf(root, "a")->isScalarText("x"));
  YamlNode* b = valueOf(root, "b");
  ASSERT_TRUE(b->isSequence());
  // flowStyle tells that the node itself is written in brackets, while inFlow tells that it stands
  // inside such a collection. The second decides how a scalar may be written.
  EXPECT_TRUE(b->flowStyle());
  ASSERT_EQ(b->children().size(), 2u);
  EXPECT_TRUE(b->children()[0]->inFlow());
  EXPECT_TRUE(b->children()[1]->isMapping());
  // "d" sits in a mapping within a sequence, both in flow style.
  EXPECT_TRUE(b->children()[1]->children()[1]->inFlow());
  EXPECT_FALSE(valueOf(root, "a")->inFlow());
  YamlNode* e = valueOf(root, "e");
  EXPECT_EQ(e->style(), ScalarStyle::kSingleQuoted);
  EXPECT_EQ(e->anchor(), "anc");
  YamlNode* f = valueOf(root, "f");
  // An alias is kept as a node of its own: it carries the name of the anchor it refers to, but not
  // the text "q" found there.
  EXPECT_TRUE(f->isAlias());
  EXPECT_EQ(f->anchor(), "anc");
  EXPECT_EQ(f->text(), "");
  EXPECT_EQ(valueOf(root, "g")->children()[0]->style(), ScalarStyle::kLiteral);
  EXPECT_EQ(valueOf(root, "g")->children()[0]->text(), "lit\n");
  EXPECT_EQ(valueOf(root, "g")->parent(), root);
}

// libyaml counts characters; spans are bytes.
TEST(YamlTree, SpansAreByteOffsetsAfterNonAscii) {
  // The comment line takes 9 bytes: "# " is 2, the two Chinese characters are 3 each and the line
  // end is 1. So "name" starts at byte 9, although only 5 characters come before it.
  const std::string text = "# 注释\nname: v\nk: \"值\" # 说明\nz: 名字\n";
  YamlDocument doc = parseOk(text);
  const auto& c = doc.root()->children();
  EXPECT_EQ(c[0]->start(), 9u);
  EXPECT_EQ(c[0]->end(), 13u);
  EXPECT_EQ(c[1]->start(), 15u);
  EXPECT_EQ(c[1]->end(), 16u);
  // The span of a quoted scalar includes its quotes, so a replacement has to bring its own.
  EXPECT_EQ(text.substr(c[3]->start(), c[3]->end() - c[3]->start()), "\"值\"");
  EXPECT_EQ(text.substr(c[5]->start(), c[5]->end() - c[5]->start()), "名字");
}

TEST(YamlTree, SpansSkipBomAnchorsAndTags) {
  // The literal is split after the byte order mark because "a" is a hex digit and would otherwise
  // be read as part of the \xBF escape.
  const std::string text = "\xEF\xBB\xBF" "a: 名字\nb: &x !!str  v\nc: !t\n  # note\n  \"q\"\n";
  YamlDocument doc = parseOk(text);
  const auto& c = doc.root()->children();
  // Cuts from the full text, so the offsets have to count the 3 bytes of the byte order mark.
  auto spanText = [&](const YamlNode* n) { return text.substr(n->start(), n->end() - n->start()); };
  EXPECT_EQ(spanText(c[0]), "a");
  EXPECT_EQ(spanText(c[1]), "名字");
  // The anchor, the tag and the blanks after them lie outside the span, so writing a new value
  // leaves them in place.
  EXPECT_EQ(spanText(c[3]), "v");
  EXPECT_EQ(c[3]->tag(), "tag:yaml.org,2002:str");
  // The value may stand lines below its key, with a comment between its tag and the scalar.
  EXPECT_EQ(spanText(c[5]), "\"q\"");
}

TEST(YamlTree, RenderKeepsSourceAndSplicesChangedScalars) {
  // Mixed line ends, odd spacing, comments and a second document: all of it must come through
  // render byte for byte.
  const std::string text = "# head\r\na:   x   # c\r\n\r\nb: 'y'\r\n---\r\nsecond: doc\r\n";
  YamlDocument doc = parseOk(text);
  EXPECT_EQ(doc.render(), text);
  YamlNode* root = doc.root();
  valueOf(root, "a")->setText("x");  // the same text: no change
  EXPECT_FALSE(valueOf(root, "a")->changed());
  EXPECT_EQ(doc.render(), text);
  // This text holds ": ", which would start a mapping if written plain, so it is rendered in
  // single quotes. The other value is already single-quoted and keeps its style, with the inner
  // quote doubled.
  valueOf(root, "a")->setText("new: x");
  valueOf(root, "b")->setText("it's");
  EXPECT_EQ(doc.render(),
            "# head\r\na:   'new: x'   # c\r\n\r\nb: 'it''s'\r\n---\r\nsecond: doc\r\n");
}

// setText on a mapping, a sequence or an alias is ignored and does not mark the node as changed.
// Otherwise render would put a scalar in place of the entire collection, or cut the alias off from
// its anchor.
TEST(YamlTree, CollectionsAndAliasesHaveNoTextToSet) {
  YamlDocument doc = parseOk("a: &m {x: 1}\nb: *m\nc: [1]\n");
  YamlNode* root = doc.root();
  for (const char* key : {"a", "b", "c"}) {
    SCOPED_TRACE(key);
    valueOf(root, key)->setText("changed");
    EXPECT_FALSE(valueOf(root, key)->changed());
    EXPECT_EQ(valueOf(root, key)->text(), "");
  }
  EXPECT_EQ(doc.render(), "a: &m {x: 1}\nb: *m\nc: [1]\n");
}

// Text without any document parses successfully but has a null root, which callers must check
// before using it. Rendering still returns the comments and blank lines.
TEST(YamlTree, NoDocument) {
  for (const char* text : {"", "# only a comment\n", "\n\n"}) {
    SCOPED_TRACE(text);
    YamlDocument doc = parseOk(text);
    EXPECT_EQ(doc.root(), nullptr);
    EXPECT_EQ(doc.render(), text);
  }
}

// The second document is malformed on purpose: parsing succeeds only because reading stops at the
// end of the first one.
TEST(YamlTree, OnlyTheFirstDocumentIsRead) {
  YamlDocument doc = parseOk("a: 1\n--- [\n: bad : : \n");
  ASSERT_TRUE(doc.root()->isMapping());
  EXPECT_EQ(doc.root()->children().size(), 2u);
}

TEST(YamlTree, ParseErrors) {
  struct Case {
    // A std::string, so that a row can hold NUL bytes when it gives its length, as the UTF-16 one
    // with 6 bytes does.
    std::string text;
    const char* want;
  } cases[] = {
      {"name: a: b\n",
       "failed to parse YAML: line 1, column 8: mapping values are not allowed in this context"},
      {"name: [a, b\n",
       "failed to parse YAML: line 2, column 1: did not find expected ',' or ']' "
       "(while parsing a flow sequence at line 1, column 7)"},
      {"name: \"x\n",
       "failed to parse YAML: line 2, column 1: found unexpected end of stream "
       "(while scanning a quoted scalar at line 1, column 7)"},
      {"名: a\x01\n", "failed to parse YAML: line 1, column 5: control characters are not allowed"},
      {"a: b\nname: \xFF\n", "failed to parse YAML: line 2, column 7: invalid leading UTF-8 octet"},
      {std::string("\xFF\xFE" "a\0:\0", 6),
       "failed to parse YAML: line 1, column 1: UTF-16 text is not supported"},
      {"\xFE\xFF\0a", "failed to parse YAML: line 1, column 1: UTF-16 text is not supported"},
      {"a: 1\nname: *nope\n",
       "failed to parse YAML: line 2, column 7: unknown anchor 'nope' referenced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = YamlDocument::parse(c.text);
    ASSERT_FALSE(doc);
    // Lines and columns count from 1, and columns count characters: the control character in the
    // row that starts with a Chinese key is at column 5, though it is the seventh byte.
    EXPECT_EQ(doc.error().message(), c.want);
  }
}

TEST(YamlTree, DeepNestingIsAnErrorNotACrash) {
  // Each bracket takes one column, so the first one over the limit of 10000 stands at column
  // 10001. The string must outlive the table, which keeps pointers into it.
  const std::string limitError =
      "failed to parse YAML: line 1, column 10001: collections nested deeper than 10000 levels";
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: parses
  } cases[] = {
      {"100000 open brackets", std::string(100000, '['), limitError.c_str()},
      {"10001 balanced brackets", std::string(10001, '[') + std::string(10001, ']'),
       limitError.c_str()},
      {"10001 nested flow mappings",
       [] {
         // Every level adds the 4 characters "{a: ", so the brace of level 10001 stands at column
         // 4 * 10000 + 1 = 40001.
         std::string s;
         for (int i = 0; i < 10001; ++i) s += "{a: ";
         return s + "1" + std::string(10001, '}');
       }(),
       "failed to parse YAML: line 1, column 40001: collections nested deeper than 10000 levels"},
      {"10000 balanced brackets", std::string(10000, '[') + std::string(10000, ']'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = YamlDocument::parse(c.text);
    if (c.want == nullptr) {
      ASSERT_TRUE(doc) << doc.error().message();
      const YamlNode* n = doc->root();
      int depth = 0;
      // Walks down through the first children and counts the levels. The innermost sequence is
      // empty, which sets n to null and ends the loop after 10000 steps. A loop, not recursion,
      // keeps the check itself off the call stack.
      while (n != nullptr && n->isSequence()) {
        ++depth;
        n = n->children().empty() ? nullptr : n->children()[0];
      }
      EXPECT_EQ(depth, 10000);
      EXPECT_EQ(doc->render(), c.text);
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), c.want);
    }
  }
}

// The style is a wish, kept where it can carry the text. Plain gives way to single quotes when the
// text would be read as syntax or as another type: "1.5" is quoted as a number, "1.0.0" is not one
// and stays plain. Line breaks, tabs and control characters need the escapes of double quotes,
// since a line break within single quotes would be folded on reading.
TEST(RenderScalar, StyleFallbacks) {
  using S = ScalarStyle;
  struct Case {
    std::string text;
    ScalarStyle style;
    // Flow context is stricter: "a:b" stays plain in a block but is quoted between brackets, where
    // a comma, bracket or question mark also forces quotes.
    bool inFlow;
    // The full rendering with its quotes. A byte that is not valid UTF-8 comes out as the
    // replacement character U+FFFD, so that one input does not survive unchanged.
    std::string want;
  } cases[] = {
      {"Notes (Clone 1)", S::kPlain, false, "Notes (Clone 1)"},
      {"名字 (副本 1)", S::kPlain, false, "名字 (副本 1)"},
      {"-clone1", S::kPlain, false, "-clone1"},
      {"a:b", S::kPlain, false, "a:b"},
      {"a#b", S::kPlain, false, "a#b"},
      {"a,b[c]", S::kPlain, false, "a,b[c]"},
      {"?a", S::kPlain, false, "?a"},
      {"1.0.0", S::kPlain, false, "1.0.0"},
      {"~x", S::kPlain, false, "~x"},
      {"it's", S::kPlain, false, "it's"},
      // plain cannot carry these: single-quoted
      {"", S::kPlain, false, "''"},
      {" lead", S::kPlain, false, "' lead'"},
      {"trail ", S::kPlain, false, "'trail '"},
      {"a: b", S::kPlain, false, "'a: b'"},
      {"a:", S::kPlain, false, "'a:'"},
      {"a #b", S::kPlain, false, "'a #b'"},
      {"- a", S::kPlain, false, "'- a'"},
      {"-", S::kPlain, false, "'-'"},
      {"? a", S::kPlain, false, "'? a'"},
      {"#a", S::kPlain, false, "'#a'"},
      {"&a", S::kPlain, false, "'&a'"},
      {"*a", S::kPlain, false, "'*a'"},
      {"!a", S::kPlain, false, "'!a'"},
      {"|a", S::kPlain, false, "'|a'"},
      {">a", S::kPlain, false, "'>a'"},
      {"%a", S::kPlain, false, "'%a'"},
      {"@a", S::kPlain, false, "'@a'"},
      {"`a", S::kPlain, false, "'`a'"},
      {"'a", S::kPlain, false, "'''a'"},
      {"\"a", S::kPlain, false, "'\"a'"},
      {"[a", S::kPlain, false, "'[a'"},
      {"{a", S::kPlain, false, "'{a'"},
      {"---x", S::kPlain, false, "'---x'"},
      {"...", S::kPlain, false, "'...'"},
      // texts a reader would take for something else than a string
      {"true", S::kPlain, false, "'true'"},
      {"yes", S::kPlain, false, "'yes'"},
      {"Off", S::kPlain, false, "'Off'"},
      {"null", S::kPlain, false, "'null'"},
      {"~", S::kPlain, false, "'~'"},
      {"12", S::kPlain, false, "'12'"},
      {"-3", S::kPlain, false, "'-3'"},
      {"0x1F", S::kPlain, false, "'0x1F'"},
      {"0o17", S::kPlain, false, "'0o17'"},
      {"1_000", S::kPlain, false, "'1_000'"},
      {"1.5", S::kPlain, false, "'1.5'"},
      {"1e3", S::kPlain, false, "'1e3'"},
      {".inf", S::kPlain, false, "'.inf'"},
      {".NaN", S::kPlain, false, "'.NaN'"},
      {"12:30", S::kPlain, false, "'12:30'"},
      {"2024-01-02", S::kPlain, false, "'2024-01-02'"},
      {"2024-01-02 10:00:00", S::kPlain, false, "'2024-01-02 10:00:00'"},
      {"<<", S::kPlain, false, "'<<'"},
      {"=", S::kPlain, false, "'='"},
      // flow indicators inside a flow collection
      {"a,b", S::kPlain, true, "'a,b'"},
      {"a:b", S::kPlain, true, "'a:b'"},
      {"a[b]", S::kPlain, true, "'a[b]'"},
      {"a?", S::kPlain, true, "'a?'"},
      {"Notes (Clone 1)", S::kPlain, true, "Notes (Clone 1)"},
      // neither plain nor single-quoted: double-quoted with escapes
      {"a\nb", S::kPlain, false, "\"a\\nb\""},
      {"a\tb", S::kPlain, false, "\"a\\tb\""},
      {"a\rb", S::kSingleQuoted, false, "\"a\\rb\""},
      {std::string("nul\0", 4), S::kPlain, false, "\"nul\\0\""},
      {"\x01\x7F", S::kPlain, false, "\"\\x01\\x7F\""},
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9", S::kPlain, false, "\"\\N|\\L|\\P\""},
      {"\xEF\xBB\xBF" "bom", S::kPlain, false, "\"\\uFEFFbom\""},
      {"bad\xFFutf8", S::kPlain, false, "\"bad\xEF\xBF\xBDutf8\""},
      {"\xC2\xA0nbsp 😀", S::kSingleQuoted, false, "'\xC2\xA0nbsp 😀'"},
      // quoted styles stay
      {"x", S::kSingleQuoted, false, "'x'"},
      {"it's", S::kSingleQuoted, false, "'it''s'"},
      {"x", S::kDoubleQuoted, false, "\"x\""},
      {"a\"b\\c 名", S::kDoubleQuoted, false, "\"a\\\"b\\\\c 名\""},
      // block scalars are written double-quoted
      {"x", S::kLiteral, false, "\"x\""},
      {"line1\nline2\n", S::kFolded, false, "\"line1\\nline2\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(renderScalar(c.text, c.style, c.inFlow), c.want);
  }
}

// An independent reader (PyYAML, a YAML 1.1 reader) reads every rendering back as the same
// string, in block and in flow context.
TEST(RenderScalar, IndependentReaderReadsBackTheSameString) {
  const std::vector<std::string> texts = {
      "plain text", "名字 (副本 1)", "", " x", "x ", "a: b", "a:b", "a #b", "a#b", "- a", "-x",
      "? a", "?x", ":x", "#x", "&x", "*x", "!x", "|x", ">x", "%x", "@x", "`x", "'x", "\"x",
      "[x", "]x", "{x", "}x", ",x", "a,b", "a[b]", "a{b}", "---", "--- x", "...", "true", "yes",
      "NO", "off", "y", "n", "null", "~", "12", "+12", "-12", "012", "0x1f", "0b101", "1_000",
      "1.5", "-1.5e+3", "1e3", ".5", ".inf", "-.inf", ".nan", "12:30", "1:20:30.5",
      "2024-01-02", "2024-1-2 10:00:00", "2024-01-02T10:00:00Z", "<<", "=", "a\nb", "a\tb",
      "a\r\nb", "tab\t", "\\back\\slash\\", "quote\"s", "it's", "\xC2\x85", "\xE2\x80\xA8",
      "\x01\x1B\x7F", "x\xC2\xA0y", "😀", "1.0.0", "~x", "a b  c", "a: ", " : ", "x:y:z"};
  // Each text is tried in every one of these styles, so the fallbacks are tested along with the
  // style asked for.
  const ScalarStyle styles[] = {ScalarStyle::kPlain, ScalarStyle::kSingleQuoted,
                                ScalarStyle::kDoubleQuoted, ScalarStyle::kLiteral};
  std::string docs;  // one YAML document per rendering, with the expected text beside it
  std::vector<std::string> expected;
  for (const std::string& t : texts) {
    for (ScalarStyle style : styles) {
      // Puts one rendering in three places: as a block value, as a value in a flow mapping and as
      // an item of a flow sequence. Every document adds a single entry to expected, which keeps
      // both lists aligned by index.
      docs += "---\nblock: " + renderScalar(t, style, false) + "\n";
      docs += "flow: {k: " + renderScalar(t, style, true) + "}\n";
      docs += "seq: [" + renderScalar(t, style, true) + "]\n";
      expected.push_back(t);
    }
  }
  testing::ScopedTempDir dir;
  testing::writeTree(dir.path(), {{"docs.yml", docs}});
  // The script fails if a value is read as anything but a string, or if the three places disagree.
  // It prints each value as hex on a line of its own, because the strings themselves contain line
  // breaks and control characters that would spoil the splitting below.
  auto r = testing::runPython(
      "import sys, yaml\n"
      "for d in yaml.safe_load_all(open(sys.argv[1], encoding='utf-8')):\n"
      "    vals = [d['block'], d['flow']['k'], d['seq'][0]]\n"
      "    assert all(isinstance(v, str) for v in vals), vals\n"
      "    assert vals[0] == vals[1] == vals[2], vals\n"
      "    sys.stdout.write(vals[0].encode('utf-8', 'surrogatepass').hex() + '\\n')\n",
      {(dir.path() / "docs.yml").string()});
  // A YAML error or a failed assertion in the script ends it with a nonzero code, and its error
  // output then shows the values concerned.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> got;
  size_t pos = 0;
  while (pos < r.out.size()) {
    // Relies on the script ending every value with a line feed. An empty string arrives as an
    // empty line and is still added, so the positions do not shift.
    size_t nl = r.out.find('\n', pos);
    std::string hex = r.out.substr(pos, nl - pos);
    std::string bytes;
    // Two hex digits make one byte: "c3" becomes 195, stored as a char.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    got.push_back(bytes);
    pos = nl + 1;
  }
  // Must hold before the loop, which uses the same index for both lists.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The index leads back to the input: with four styles per text, rendering 9 is texts[9 / 4 =
    // 2], the empty string, in styles[9 % 4 = 1], single-quoted.
    EXPECT_EQ(got[i], expected[i]) << "rendering " << i;
  }
}

}  // namespace
}  // namespace wex
