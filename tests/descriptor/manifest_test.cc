// The node-tree rewrites of the three descriptors, end to end on text, and the build and template
// files that pass into clones unchanged.
#include <gtest/gtest.h>

#include <string>

#include "descriptor/descriptor.h"
#include "descriptor/yaml_tree.h"
#include "testing/test_util.h"

namespace wex {
namespace {

// The suffix is joined straight to the value, so the blank belongs to the pattern: "Notes" as
// clone 3 becomes "Notes (Clone 3)".
constexpr const char* kPattern = " (Clone %d)";

// Runs modifyManifest where success is expected. A failure is recorded but does not end the test:
// the empty string returned then differs from the expected text, and a table goes on to its next
// case.
std::string manifestOk(std::string_view in, int64_t n = 1, std::string_view pattern = kPattern) {
  auto out = modifyManifest(in, n, pattern);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

// Everything but the changed values comes out as it was: comments, blank lines, odd
// indentation, key order, the second document.
TEST(ModifyManifest, PlainManifestKeepsEverythingButTheChangedValues) {
  // Near misses stand beside the values to change: "Name" differs in case, "extra" and
  // "application" have a "name" at another path, "fr" is a sequence instead of a mapping, and the
  // second document has a package of its own.
  const std::string in =
      "# Notes app manifest\n"
      "package:   org.example.notes   # the id\n"
      "\n"
      "name: Notes\n"
      "version: 1.0.0\n"
      "Name: Capital\n"
      "locales:\n"
      "    zh-CN:\n"
      "        name: 笔记\n"
      "        description: 一个笔记应用\n"
      "    en:\n"
      "      title: no name here\n"
      "    fr: [name, x]\n"
      "extra:\n"
      "   name: nested elsewhere\n"
      "application:\n"
      "   name: app name stays\n"
      "   subdomain: notes\n"
      "   routes:\n"
      "   - /api/org.example.notes/x/org.example.notes\n"
      "   - path: /org.example.notes\n"
      "   upstreams:\n"
      "   -   backend: http://org.example.notes:8080\n"
      "       weight: 1\n"
      "   - name: no-backend\n"
      "   - just-a-string\n"
      "\n"
      "# trailing comment\n"
      "---\n"
      "package: second.doc\n"
      "name: Second\n";
  // The id is replaced at each place it occurs in a route, so
  // /api/org.example.notes/x/org.example.notes gets ".clone3" twice. The route written as a
  // mapping keeps the old id in its "path", because only routes that are plain strings are edited.
  // In the upstreams only the value of "backend" changes; entries without that key are passed
  // over.
  const std::string want =
      "# Notes app manifest\n"
      "package:   org.example.notes.clone3   # the id\n"
      "\n"
      "name: Notes (Clone 3)\n"
      "version: 1.0.0\n"
      "Name: Capital\n"
      "locales:\n"
      "    zh-CN:\n"
      "        name: 笔记 (Clone 3)\n"
      "        description: 一个笔记应用\n"
      "    en:\n"
      "      title: no name here\n"
      "    fr: [name, x]\n"
      "extra:\n"
      "   name: nested elsewhere\n"
      "application:\n"
      "   name: app name stays\n"
      "   subdomain: notes-clone3\n"
      "   routes:\n"
      "   - /api/org.example.notes.clone3/x/org.example.notes.clone3\n"
      "   - path: /org.example.notes\n"
      "   upstreams:\n"
      "   -   backend: http://org.example.notes.clone3:8080\n"
      "       weight: 1\n"
      "   - name: no-backend\n"
      "   - just-a-string\n"
      "\n"
      "# trailing comment\n"
      "---\n"
      "package: second.doc\n"
      "name: Second\n";
  EXPECT_EQ(manifestOk(in, 3), want);

  // The same file with CRLF line ends keeps them.
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      // The input has bare line feeds only, so no break ends up with two carriage returns.
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  // The expected text goes through the same conversion. A bare line feed written by the rewrite,
  // or a carriage return taken into a value ahead of its suffix, makes the texts differ.
  EXPECT_EQ(manifestOk(crlf(in), 3), crlf(want));
}

// Each row is rewritten as clone 1 and compared as whole text, so a lost blank, quote or comment
// fails just like a wrong value. A value of the wrong kind is passed over without an error: a
// package that is a sequence, a name that is a mapping, locales given as a sequence, or routes
// given as a single string. The other edits in the same file are still made, as the row with
// "package: [x]" shows for the name under "en".
TEST(ModifyManifest, Cases) {
  // A plain value stays plain only while the new text still reads as the same string. With the
  // pattern ": %d", "Notes: 1" would read as a mapping and gets single quotes. With a line break
  // in the pattern it needs an escape, which only double quotes offer. An empty name with "%d"
  // becomes '1', and "tr" with "ue" becomes 'true', quoted so that they do not turn into a number
  // and a boolean. "N, 1" is quoted inside a flow mapping, where the comma would end the value,
  // but not in block context.
  struct Case {
    const char* name;
    // An alias is left as written and is not followed: with "application: *x" the subdomain under
    // the anchor "x" keeps its text. Editing an anchored value does reach its aliases, since they
    // refer to it: after "name: &n Notes" is rewritten, "*n" reads as the cloned name. With
    // duplicate package keys the first one supplies the old id, and each of them gets the id made
    // from it, so "a.b" and "c.d" both end as "a.b.clone1".
    std::string in;
    // A block scalar comes out as one double-quoted value. The suffix follows the text's own last
    // line break: "|" over Notes and App gives "Notes\nApp\n (Clone 1)", while ">-" strips that
    // break and folds My and Notes into "My Notes (Clone 1)". A comment on the header line moves
    // behind the value, and blank lines below it stay. A header standing at its key's column is
    // replaced by a value one column further in, because a quoted text at the key's own column
    // would be read as the next key.
    std::string want;
    // Rows that end after "want" take this default. An empty pattern leaves the names as they are,
    // while the package id still changes.
    const char* pattern = kPattern;
  } cases[] = {
      {"non-ASCII comments and values before the edits",
       "# 注释：中文说明\nversion: \"版本一\"\nname: 名字\npackage: 包.id  # 包\n",
       "# 注释：中文说明\nversion: \"版本一\"\nname: 名字 (Clone 1)\npackage: 包.id.clone1  # 包\n"},
      {"byte order mark stays", "\xEF\xBB\xBF# 说明\nname: 名\npackage: p\n",
       "\xEF\xBB\xBF# 说明\nname: 名 (Clone 1)\npackage: p.clone1\n"},
      {"single- and double-quoted values keep their style",
       "package: 'a.b'\nname: \"Notes\"\nlocales:\n  en: {name: 'It''s'}\n",
       "package: 'a.b.clone1'\nname: \"Notes (Clone 1)\"\nlocales:\n  en: {name: 'It''s (Clone "
       "1)'}\n"},
      {"quoted package id: new id inside the quotes, routes re-pointed",
       "package: \"org.example.app\"\napplication:\n  routes: [\"/org.example.app/\"]\n",
       "package: \"org.example.app.clone1\"\napplication:\n  routes: "
       "[\"/org.example.app.clone1/\"]\n"},
      {"literal block scalar becomes double-quoted, header comment and blank lines stay",
       "package: a\nname: | # the name\n  Notes\n  App\n\n\n# next\nversion: 1\n",
       "package: a.clone1\nname: \"Notes\\nApp\\n (Clone 1)\" # the name\n\n\n# next\nversion: "
       "1\n"},
      {"folded block scalar, nested and without trailing line",
       "package: a\nlocales:\n  en:\n    name: >-\n      My\n      Notes",
       "package: a.clone1\nlocales:\n  en:\n    name: \"My Notes (Clone 1)\""},
      {"block scalar followed by a sibling key",
       "package: a\nlocales:\n  en:\n    name: |-\n      A\n    title: T\n",
       "package: a.clone1\nlocales:\n  en:\n    name: \"A (Clone 1)\"\n    title: T\n"},
      {"braces on different lines are no directive: the tree rewrite runs",
       "package: a\nname: x # {{\n# }}\n", "package: a.clone1\nname: x (Clone 1) # {{\n# }}\n"},
      {"plain that must become quoted", "package: a\nname: Notes\n",
       "package: a.clone1\nname: 'Notes: 1'\n", ": %d"},
      {"plain that must become double-quoted", "package: a\nname: Notes\n",
       "package: a.clone1\nname: \"Notes\\n1\"\n", "\n%d"},
      {"empty plain name with a number suffix stays a string", "package: a\nname:\n",
       "package: a.clone1\nname: '1'\n", "%d"},
      {"suffix that would make a boolean", "package: a\nname: tr\n",
       "package: a.clone1\nname: 'true'\n", "ue"},
      {"flow mapping and flow sequences",
       "{package: a.b, name: N, application: {subdomain: s, routes: [/a.b/x, \"a.b\", {p: "
       "a.b}]}}\n",
       "{package: a.b.clone1, name: N (Clone 1), application: {subdomain: s-clone1, routes: "
       "[/a.b.clone1/x, \"a.b.clone1\", {p: a.b}]}}\n"},
      {"flow indicator in the suffix inside a flow mapping", "{package: a, name: N}\n",
       "{package: a.clone1, name: 'N, 1'}\n", ", %d"},
      {"the same suffix in block context stays plain", "package: a\nname: N\n",
       "package: a.clone1\nname: N, 1\n", ", %d"},
      {"duplicate keys are each rewritten", "package: a.b\nname: One\nname: Two\npackage: c.d\n",
       "package: a.b.clone1\nname: One (Clone 1)\nname: Two (Clone 1)\npackage: a.b.clone1\n"},
      {"anchors stay, aliases are never edited",
       "package: a.b\nbase: &sub web\nname: &n Notes\nalias_name: *n\napplication:\n"
       "  subdomain: *sub\n  routes: &r\n    - /a.b/\n  upstreams:\n"
       "    - backend: &be http://a.b\n    - backend: *be\n",
       "package: a.b.clone1\nbase: &sub web\nname: &n Notes (Clone 1)\nalias_name: "
       "*n\napplication:\n"
       "  subdomain: *sub\n  routes: &r\n    - /a.b.clone1/\n  upstreams:\n"
       "    - backend: &be http://a.b.clone1\n    - backend: *be\n"},
      {"application given as an alias is not followed",
       "package: a\napp: &x {subdomain: s}\napplication: *x\n",
       "package: a.clone1\napp: &x {subdomain: s}\napplication: *x\n"},
      {"tags stay", "package: !!str a\nname: !!str N\napplication:\n  subdomain: !!str\n",
       "package: !!str a.clone1\nname: !!str N (Clone 1)\napplication:\n  subdomain: !!str "
       "-clone1\n"},
      {"empty subdomain values", "package: a\napplication:\n  subdomain:\n",
       "package: a.clone1\napplication:\n  subdomain: -clone1\n"},
      {"empty subdomain value at the end of the file", "package: a\napplication:\n  subdomain:",
       "package: a.clone1\napplication:\n  subdomain: -clone1"},
      {"empty subdomain value before a comment",
       "package: a\napplication:\n  subdomain:   # none\n  routes: []\n",
       "package: a.clone1\napplication:\n  subdomain: -clone1   # none\n  routes: []\n"},
      {"empty quoted subdomain", "package: a\napplication:\n  subdomain: \"\"\n",
       "package: a.clone1\napplication:\n  subdomain: \"-clone1\"\n"},
      {"empty subdomain in flow mappings",
       "package: a\napplication: {subdomain: }\n---\npackage: b\n",
       "package: a.clone1\napplication: {subdomain: -clone1}\n---\npackage: b\n"},
      {"flow key without a value", "package: a\napplication: {subdomain}\n",
       "package: a.clone1\napplication: {subdomain: -clone1}\n"},
      {"explicit block key without a value",
       "package: a\napplication:\n  ? subdomain\n  routes: []\n",
       "package: a.clone1\napplication:\n  ? subdomain\n  : -clone1\n  routes: []\n"},
      {"subdomain that is a mapping has no text", "package: a\napplication:\n  subdomain: {x: y}\n",
       "package: a.clone1\napplication:\n  subdomain: {x: y}\n"},
      {"package and name values that are collections have no text",
       "package: [x]\nname: {a: b}\nlocales: {en: {name: N}}\n",
       "package: [x]\nname: {a: b}\nlocales: {en: {name: N (Clone 1)}}\n"},
      {"locales as a sequence are left alone",
       "package: a\nlocales:\n  - name: N\n  - en: {name: M}\n",
       "package: a.clone1\nlocales:\n  - name: N\n  - en: {name: M}\n"},
      {"routes and upstreams that are not sequences are left alone",
       "package: a\napplication:\n  routes: /a/\n  upstreams: {backend: a}\n",
       "package: a.clone1\napplication:\n  routes: /a/\n  upstreams: {backend: a}\n"},
      {"empty package id replaces nothing in routes and back-ends",
       "package: \"\"\napplication:\n  routes: [/x/]\n  upstreams:\n  - backend: b\n  subdomain: "
       "s\n",
       "package: \".clone1\"\napplication:\n  routes: [/x/]\n  upstreams:\n  - backend: b\n  "
       "subdomain: s-clone1\n"},
      {"empty name pattern: a file without other edits comes back as it was",
       "package: a # only the id changes\nname: N\n",
       "package: a.clone1 # only the id changes\nname: N\n", ""},
      {"block scalar ended by a NEL line break keeps the break",
       "package: a\nname: >-\n  text\n\xC2\x85other: 1\n",
       "package: a.clone1\nname: \"text (Clone 1)\"\n\xC2\x85other: 1\n"},
      {"block scalar ended by a line separator keeps it",
       "package: a\nname: |-\n  text\xE2\x80\xA8other: 1\n",
       "package: a.clone1\nname: \"text (Clone 1)\"\xE2\x80\xA8other: 1\n"},
      {"block scalar ended by a paragraph separator keeps it",
       "package: a\nname: >\n  text\n\xE2\x80\xA9other: 1\n",
       "package: a.clone1\nname: \"text\\n (Clone 1)\"\n\xE2\x80\xA9other: 1\n"},
      {"block scalar header at the keys' indentation: the quoted value is indented",
       "package: a\nname:\n>\n text\nother: 1\n",
       "package: a.clone1\nname:\n \"text\\n (Clone 1)\"\nother: 1\n"},
      {"nested block scalar header at the keys' indentation",
       "package: a\nlocales:\n  en:\n    name:\n    |-\n     N\n    x: 1\n",
       "package: a.clone1\nlocales:\n  en:\n    name:\n     \"N (Clone 1)\"\n    x: 1\n"},
      {"block scalar header indented deeper than the keys stays where it is",
       "package: a\nname:\n  >-\n   text\n",
       "package: a.clone1\nname:\n  \"text (Clone 1)\"\n"},
      {"anchor followed by a colon: the colon belongs to the value",
       "package: &e:x org.a\nname: &n:y N\n",
       "package: &e:x org.a.clone1\nname: &n:y N (Clone 1)\n"},
      {"a new id for a value that touches its anchor is written apart from it",
       "package: org.a\npackage: &e:x\nname: &n?y N\n",
       "package: org.a.clone1\npackage: &e org.a.clone1\nname: &n?y N (Clone 1)\n"},
      {"anchor and tag together", "package: &e !!str org.a\n",
       "package: &e !!str org.a.clone1\n"},
      {"tabs on the last lines of a block scalar are content, not blank lines",
       "package: a\nname: |\n  x\n   \t\n\nend: 1\n",
       "package: a.clone1\nname: \"x\\n \\t\\n (Clone 1)\"\n\nend: 1\n"},
      {"a byte order mark that begins the value's line stays before it",
       "package: &id org.a\nname: !!str\n\xEF\xBB\xBFName\n\nalias: *id\n",
       "package: &id org.a.clone1\nname: !!str\n\xEF\xBB\xBFName (Clone 1)\n\nalias: *id\n"},
      // libyaml passes over a byte order mark that begins a line as one column: keys after one
      // stand at column 1, and a block scalar's header there is at their column.
      {"a block scalar at its key's column after byte order marks is quoted one column in",
       "# c\n\xEF\xBB\xBFpackage: a\n\xEF\xBB\xBFname:\n\xEF\xBB\xBF>\n  Notes\n",
       "# c\n\xEF\xBB\xBFpackage: a.clone1\n\xEF\xBB\xBFname:\n\xEF\xBB\xBF \"Notes\\n (Clone 1)\"\n"},
      // A flow collection over several lines is no implicit key; on one line it may be one, and
      // the text after it would read anew.
      {"a flow collection's lines and the columns after a multi-line value stay",
       "{package: a\n b}x: 1\n", "{package: a b.clone1\n  }x: 1\n"},
      {"multi-line quoted values in a flow mapping keep the text after them in place",
       "{package: \"a\n  b\", name: 'N\r\n  \xC3\xA9'}\n",
       "{package: \"a b.clone1\"\n    , name: 'N \xC3\xA9 (Clone 1)'\r\n    }\n"},
      {"tabs on blank lines after a plain value that is now quoted become blanks",
       "package: a\t|\n \t\n \t# c\nname: N\n",
       "package: \"a\\t|.clone1\"\n  \n  # c\nname: N (Clone 1)\n"},
      {"multi-line plain and quoted values are written on one line",
       "package: a\nname: first\n  second\nlocales:\n  en:\n    name: \"x\n      y\"\nend: 1\n",
       "package: a.clone1\nname: first second (Clone 1)\nlocales:\n  en:\n    name: \"x y (Clone "
       "1)\"\nend: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Values that span lines are written on one line, and in a flow collection the text after them
    // must keep its line and column. For "{package: a", then " b}x: 1", the brace stood at column
    // 2, counted from 0. The value becomes "a b.clone1", and the break and two blanks written
    // after it put the brace back at column 2 of the second line.
    const std::string out = manifestOk(c.in, 1, c.pattern);
    // Empty values are covered in two ways. A subdomain without text receives the suffix alone,
    // "-clone1", whether it is bare, quoted, followed by a comment or a key with no colon; the
    // explicit "? subdomain" key gets a new ": -clone1" line. An empty package id becomes
    // ".clone1" but replaces nothing in routes and back-ends.
    EXPECT_EQ(out, c.want);
    // Whatever the rewrite writes must read back.
    auto reread = YamlDocument::parse(out);
    // Equality with "want" does not prove that "want" is valid YAML; a mistake in the expected
    // text shows up here.
    EXPECT_TRUE(reread) << reread.error().message();
  }
}

// Both rewriters need a "package" key in the root mapping, so each row is given to both and must
// fail with the same message. An empty file, a root of another kind and a key found only deeper
// down all count as a missing id, whereas text that does not parse is reported with its position.
TEST(ModifyManifest, Errors) {
  struct Case {
    const char* name;
    std::string in;
    // Lines and columns are counted from 1: in "name: a: b" the second colon is at column 8. In
    // the nesting row "x: " fills columns 1 to 3, so bracket number k stands at column 3 + k. The
    // root mapping is level 1, which makes bracket 10000 the first one beyond the limit, at column
    // 10003.
    const char* want;
  } cases[] =
      {
          {"empty file", "", "package id not found"},
          {"comments only", "# nothing\n", "package id not found"},
          {"root is a sequence", "- package: a\n", "package id not found"},
          {"root is a scalar", "package\n", "package id not found"},
          {"package key only nested", "app:\n  package: a\n", "package id not found"},
          {"package key in another case", "Package: a\n", "package id not found"},
          {"invalid YAML", "package: a\nname: a: b\n",
           "failed to parse YAML: line 2, column 8: mapping values are not allowed in this "
           "context"},
          {"deep nesting", "package: a\nx: " + std::string(100000, '['),
           "failed to parse YAML: line 2, column 10003: collections nested deeper than 10000 "
           "levels"},  // the root mapping is a level too
      };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v1 = modifyManifest(c.in, 1, kPattern);
    // An assertion that ends the test, because error() is read next and has a meaning only for a
    // failed result.
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error().message(), c.want);
    auto v2 = modifyPackageManifest(c.in, 1, kPattern);
    ASSERT_FALSE(v2);
    EXPECT_EQ(v2.error().message(), c.want);
  }
}

// Counterpart of modifyV2Manifest: this one edits the package id, the name and the localized
// names, the other only the application entries. Even where the text holds an "application" with
// the old id in a route, that part must come back as it was.
TEST(ModifyPackageManifest, LeavesApplicationAlone) {
  const std::string in =
      "package: a.b  # id\nname: N\nlocales:\n  en:\n    name: E\napplication:\n  subdomain: s\n"
      "  routes: [/a.b/]\n";
  auto out = modifyPackageManifest(in, 5, kPattern);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "package: a.b.clone5  # id\nname: N (Clone 5)\nlocales:\n  en:\n    name: E (Clone 5)\n"
            "application:\n  subdomain: s\n  routes: [/a.b/]\n");
}

// The old and the new id come in as arguments and are not looked up in the text, which is why the
// "package: a.b" line of the first row stays. A file without "application", an empty one and one
// whose root is no mapping succeed and come back unchanged, unlike the missing package id of the
// other rewriters. Duplicate "application" and "backend" keys are each edited.
TEST(ModifyV2Manifest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"application entries only",
       "# v2\npackage: a.b\nname: N\napplication:\n  subdomain: web   # sub\n  routes:\n"
       "    - /a.b/\n    - {path: /a.b/}\n  upstreams:\n    - backend: a.b:80\n      backend: "
       "x.a.b\n"
       "    - port: 1\n    - a.b\napplication:\n  subdomain: second\n",
       "# v2\npackage: a.b\nname: N\napplication:\n  subdomain: web-clone2   # sub\n  routes:\n"
       "    - /a.b.clone2/\n    - {path: /a.b/}\n  upstreams:\n    - backend: a.b.clone2:80\n"
       "      backend: x.a.b.clone2\n    - port: 1\n    - a.b\napplication:\n  subdomain: "
       "second-clone2\n"},
      {"without application: unchanged", "# c\nfoo:   bar\n\n\nlist: [a.b]\n",
       "# c\nfoo:   bar\n\n\nlist: [a.b]\n"},
      {"empty file stays empty", "", ""},
      {"root not a mapping: unchanged", "- application: {subdomain: s}\n",
       "- application: {subdomain: s}\n"},
      {"second document kept and not edited",
       "application: {subdomain: s}\n---\napplication: {subdomain: t}\n...\n",
       "application: {subdomain: s-clone2}\n---\napplication: {subdomain: t}\n...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is replaced wherever it stands within a back-end, so "a.b:80" becomes "a.b.clone2:80"
    // and "x.a.b" becomes "x.a.b.clone2". The 2 only makes the subdomain suffix, as in
    // "web-clone2".
    auto out = modifyV2Manifest(c.in, "a.b", "a.b.clone2", 2);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  auto bad = modifyV2Manifest("application: [\n", "a.b", "a.b.clone2", 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to parse YAML: line 2, column 1: did not find expected node content "
            "(while parsing a flow node at line 2, column 1)");
  // An empty old id replaces nothing.
  auto empty = modifyV2Manifest("application:\n  routes: [/x/]\n", "", ".clone2", 2);
  ASSERT_TRUE(empty);
  // An empty string is found at each position of "/x/", so a plain search and replace would
  // scatter ".clone2" through the route.
  EXPECT_EQ(*empty, "application:\n  routes: [/x/]\n");
}

// Finding the key is enough to succeed. A value without text of its own, such as a sequence, an
// alias or nothing at all, gives an empty id and no error. Of two package keys the first counts,
// so "q.r" wins over "second".
TEST(GetPackageID, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: "package id not found"
  } cases[] = {
      {"package: a.b\n", "a.b"}, {"name: x\npackage: \"q.r\"\npackage: second\n", "q.r"},
      {"package: [1]\n", ""},    {"base: &p x\npackage: *p\n", ""},
      {"package:\n", ""},        {"", nullptr},
      {"[package]\n", nullptr},  {"other: 1\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = YamlDocument::parse(c.in);
    // The empty text parses too: its missing id is found only by the lookup below, not by the
    // parser.
    ASSERT_TRUE(doc);
    auto id = getPackageID(*doc);
    // A null pointer and an empty string ask for different things: the first for a failure, the
    // second for success with an empty id.
    if (c.want == nullptr) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "package id not found");
    } else {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST(ModifyApplicationAndLocales, EditTheTreeInPlace) {
  auto doc = YamlDocument::parse(
      "app:\n  subdomain: s\n  routes: [o/o, x]\n  upstreams: [{backend: o}, {other: o}]\n"
      "loc:\n  en: {name: E, title: T}\n  zh: 中\n");
  ASSERT_TRUE(doc);
  // The children of a mapping are its keys and values in turn: c[0] is "app", c[1] its mapping,
  // c[2] "loc" and c[3] its mapping. Values therefore have odd indexes.
  const auto& c = doc->root()->children();
  // Takes the finished suffix instead of a clone number. Both matches in "o/o" are replaced, while
  // "{other: o}" keeps its text because it has no "backend".
  modifyApplication(*c[1], "o", "new", "-clone9");
  modifyLocales(*c[3], "+");
  // Nodes of the wrong kind are left alone.
  modifyApplication(*c[3]->children()[1]->children()[1], "E", "X", "-c");
  // This is the scalar under "subdomain", already changed to "s-clone9" above; a "+" at its end
  // would show that it was taken for a locale.
  modifyLocales(*c[1]->children()[1], "+");
  // The edits above were made on one tree and become text only here. "zh" is a plain string
  // without a "name" inside, so it gets no suffix.
  EXPECT_EQ(doc->render(),
            "app:\n  subdomain: s-clone9\n  routes: [new/new, x]\n  upstreams: [{backend: new}, "
            "{other: o}]\n"
            "loc:\n  en: {name: E+, title: T}\n  zh: 中\n");
}

// An independent reader sees the intended values in the rewritten files.
TEST(ModifyManifest, IndependentReaderSeesTheNewValues) {
  // Brings together the forms whose rewriting differs: a double-quoted id, a folded name,
  // single-quoted values and a subdomain with no value.
  const std::string in =
      "package: \"org.example.app\"\n"
      "name: >\n  Folded\n  name\n"
      "locales:\n  zh: {name: '中文'}\n"
      "application:\n  subdomain:\n  routes: [/org.example.app/x]\n"
      "  upstreams:\n    - backend: 'http://org.example.app:1'\n";
  // This suffix is awkward on purpose: left plain, ": " would start a mapping and " #" a comment,
  // so a reader would see a cut or broken name unless the value is quoted.
  auto out = modifyManifest(in, 7, ": #%d");
  ASSERT_TRUE(out) << out.error().message();
  testing::ScopedTempDir dir;
  testing::writeTree(dir.path(), {{"m.yml", *out}});
  // Needs a Python that has the yaml module, which is not in its standard library. The values are
  // printed as JSON so that line breaks show as \n and strings can be told from numbers and null.
  auto r = testing::runPython(
      "import sys, yaml, json\n"
      "d = yaml.safe_load(open(sys.argv[1], encoding='utf-8'))\n"
      "print(json.dumps([d['package'], d['name'], d['locales']['zh']['name'],\n"
      "  d['application']['subdomain'], d['application']['routes'],\n"
      "  d['application']['upstreams'][0]['backend']], ensure_ascii=False))\n",
      {(dir.path() / "m.yml").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // ">" folds the two lines into "Folded name" and keeps one final line break, so the suffix comes
  // after that break. The subdomain had no value and now reads as the string "-clone7".
  EXPECT_EQ(r.out,
            "[\"org.example.app.clone7\", \"Folded name\\n: #7\", \"中文: #7\", \"-clone7\", "
            "[\"/org.example.app.clone7/x\"], \"http://org.example.app.clone7:1\"]\n");
}

TEST(ProcessTemplateYamlFiles, CopiesPresentFilesUnchanged) {
  testing::ScopedTempDir dir;
  // Each file stands for one rule: text with template braces is copied as it is, an empty file
  // still counts as present, "other.yml" is not a name that is looked for, and
  // "sub/qvx-manifest.yml" has such a name but lies in a subfolder.
  testing::writeTree(dir.path(), {{"qvx-build.yml", "package: a.b\n{{ x }}\n"},
                                  {"devshell-manifest.yml", ""},
                                  {"other.yml", "x"},
                                  {"sub/qvx-manifest.yml", "deeper"}});
  // "qvx-build.yml" is filled in beforehand to show that the file on disk replaces an earlier
  // entry. "manifest.yml" is none of the files looked for, so its entry must survive.
  ModifiedFiles files{{"manifest.yml", "M"}, {"qvx-build.yml", "old"}};
  auto st = processTemplateYamlFiles(dir.path(), files);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(files, (ModifiedFiles{{"manifest.yml", "M"},
                                  {"qvx-build.yml", "package: a.b\n{{ x }}\n"},
                                  {"devshell-manifest.yml", ""}}));
}

// None of the template files is required: a missing one is skipped, the call succeeds, and no
// empty entry is added for it.
TEST(ProcessTemplateYamlFiles, NoFilesNoChange) {
  testing::ScopedTempDir dir;
  ModifiedFiles files{{"manifest.yml", "M"}};
  ASSERT_TRUE(processTemplateYamlFiles(dir.path(), files));
  EXPECT_EQ(files, (ModifiedFiles{{"manifest.yml", "M"}}));
}

// Shows the order of the walk: "qvx-build.yml" is read before "qvx-manifest.yml", and
// "devshell-manifest.yml" would come after it. The failure in the middle therefore leaves the
// first entry in the map and the last file unread.
TEST(ProcessTemplateYamlFiles, UnreadableFileStopsTheWalk) {
  testing::ScopedTempDir dir;
  testing::writeTree(dir.path(), {{"qvx-build.yml", "B"}, {"devshell-manifest.yml", "D"}});
  // A folder under the expected name exists but cannot be read as a file. Unlike a file without
  // read permission, it fails for a privileged user as well.
  std::filesystem::create_directory(dir.path() / "qvx-manifest.yml");
  ModifiedFiles files;
  auto st = processTemplateYamlFiles(dir.path(), files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to read qvx-manifest.yml: read " +
                                      (dir.path() / "qvx-manifest.yml").string() +
                                      ": is a directory");
  // A missing file is passed over by the walk, so this error has to be distinguishable from one.
  EXPECT_FALSE(st.error().isNotFound());
  EXPECT_EQ(files, (ModifiedFiles{{"qvx-build.yml", "B"}}));  // entries made so far stay
}

}  // namespace
}  // namespace wex
