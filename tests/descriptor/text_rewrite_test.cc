// The templated-descriptor rewrite: directive detection, package id lookup, replace-all rules and
// the line-based rewrites.
#include "descriptor/text_rewrite.h"

#include <gtest/gtest.h>

#include "descriptor/descriptor.h"

namespace wex {
namespace {

// Feeds descriptor text to the rewrite functions and compares their complete output. The first
// tests cover the building blocks: finding directives, looking up the package id and replacing
// text or pattern matches. The later ones run entire manifests through the line-based rewrites,
// where those rules meet: the id found on the package line decides what is replaced elsewhere,
// while values made of directives stay as they are. Results are compared byte for byte, so
// spacing, quotes, comments and line ends count as well.
TEST(HasTemplateDirectives, Table) {
  struct Case {
    const char* content;
    bool want;
  } cases[] = {
      {"name: {{ .Values.name }}\n", true},
      {"a {{b}} c", true},
      {"{{}}", true},
      {"{{{x}}}", true},
      {"# a comment with {{ .ID }} in it\nname: x\n", true},  // comments count
      {"name: '{{x}}'", true},
      {"name: {{\n}}\n", false},  // the pair must be on one line
      {"a: {{ x\nb: }}\n", false},
      {"}} {{", false},
      {"{ {x} }", false},
      {"{x}", false},
      {"", false},
      {"name: plain\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(hasTemplateDirectives(c.content), c.want);
  }
}

// The lookup gives "unknown.package" when no line yields an id, which differs from an id that is
// present but empty: a quoted empty value gives "". A value ends at "{", so "a.b{{ .Suffix }}"
// yields "a.b". With "{{ .ID }}" nothing stands before the brace, so that line does not match and
// the search goes on to the next package line, here "real.id".
TEST(ExtractPackageID, Table) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"package: org.example.app\nname: x\n", "org.example.app"},
      {"name: x\npackage:    a.b   \n", "a.b"},
      {"package: a.b # comment\n", "a.b"},
      {"package: a.b\r\n", "a.b"},
      {"package:a.b\n", "a.b"},
      {"package: a.b\npackage: c.d\n", "a.b"},  // the first line wins
      {"  package: a.b\n", "unknown.package"},  // indented: not found
      {"xpackage: a.b\n", "unknown.package"},
      {"", "unknown.package"},
      {"name: x\n", "unknown.package"},
      {"package: \"org.example.app\"\n", "org.example.app"},  // one pair of quotes goes
      {"package: 'org.example.app'\n", "org.example.app"},
      {"package: \"'a.b'\"\n", "'a.b'"},  // only one pair
      {"package: \"\"\n", ""},
      {"package: a.b{{ .Suffix }}\n", "a.b"},                 // stops at "{"
      {"package: {{ .ID }}\npackage: real.id\n", "real.id"},  // a directive is no id
      {"package: \"{{ .ID }}\"\n", "unknown.package"},        // nor a quoted directive
      {"package: \"a.b'\n", "unknown.package"},               // unbalanced quotes
      {"package:\n  a.b\n", "a.b"},                           // blanks include line ends
      {"package: 包.标识\n", "包.标识"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(extractPackageID(c.content), c.want);
  }
}

// Inserted text is not searched again. That matters because a new id contains the old one: "a.b"
// becomes "a.b.clone1", and a second look at the result would find "a.b" once more. In "aaa" the
// match at 0 uses up two characters and the single "a" left over is copied, giving "ba".
TEST(ReplaceAllText, Table) {
  EXPECT_EQ(replaceAllText("a.b/x/a.b", "a.b", "a.b.clone1"), "a.b.clone1/x/a.b.clone1");
  EXPECT_EQ(replaceAllText("aaa", "aa", "b"), "ba");  // left to right, no overlaps
  EXPECT_EQ(replaceAllText("abc", "", "x"), "abc");   // an empty search text replaces nothing
  // The replacement is plain text, so "$0" and "\1" are not taken as group references.
  EXPECT_EQ(replaceAllText("a", "a", "$0\\1"), "$0\\1");
  EXPECT_EQ(replaceAllText("", "a", "b"), "");
}

TEST(ReplaceAllMatches, EmptyMatchesFollowReplaceAllRules) {
  const RE2 star("x*", byteMatchingOptions());
  const RE2 as("a*", byteMatchingOptions());
  // The callback appends the replacement to the output itself; the groups are ignored here because
  // only the match positions matter.
  auto dash = [](std::string& out, const std::string_view*) { out += '-'; };
  EXPECT_EQ(replaceAllMatches("abc", star, dash), "-a-b-c-");
  // Traced: an empty match before "b" gives "-", "b" is copied, "aaa" gives "-", the empty match
  // at the same place is dropped, "c" is copied, and the end gives the last "-".
  EXPECT_EQ(replaceAllMatches("baaac", as, dash), "-b-c-");  // no empty match right after "aaa"
  EXPECT_EQ(replaceAllMatches("", star, dash), "-");
  // These characters take two and three bytes. Stepping a single byte after an empty match would
  // put a dash inside a character and break the UTF-8.
  EXPECT_EQ(replaceAllMatches("é名", star, dash), "-é-名-");  // steps over whole characters
}

TEST(ReplaceAllMatches, GroupsAndLiteralInsertion) {
  // The second group is optional. For "a1" the callback sees g[1] = "a" and g[2] = "1"; for "b"
  // the second group did not take part, and g[2] must still be appendable as empty text.
  const RE2 re("(\\w)(\\d)?", byteMatchingOptions());
  std::string out = replaceAllMatches("a1 b", re, [](std::string& o, const std::string_view* g) {
    o.append("[").append(g[2]).append(g[1]).append("$1\\2]");
  });
  EXPECT_EQ(out, "[1a$1\\2] [b$1\\2]");
}

// A templated version 1 manifest, clone 2: the package line becomes exactly the new id, every
// other occurrence of the old id follows, names and subdomains on every line get their suffix.
TEST(ModifyManifestWithTextReplacement, TemplatedManifest) {
  // The first package line supplies the old id "a.b". Lines whose value holds a directive are
  // mixed in with plain ones of the same key, to show that the decision is made for each line and
  // not for the manifest as a whole.
  const std::string in =
      "package: a.b\n"
      "name: {{ .Values.name }}\n"
      "version: 1.0.0\n"
      "extra:\n"
      "      name: Deep Name\n"
      "locales:\n"
      "  en:\n"
      "    name: English\n"
      "  zh:\n"
      "    name: 中文名\n"
      "application:\n"
      "  subdomain: web\n"
      "  subdomain: web{{ .Env }}\n"
      "  routes:\n"
      "    - /a.b/api    # a.b here too\n"
      "  # {{ comment }} mentions a.b\n"
      "package: {{ .ID }}\n";
  // The package line also contains the old id, yet it must gain the suffix once: "a.b.clone2", not
  // "a.b.clone2.clone2". The last package line keeps its directive although it has the same key.
  const std::string want =
      "package: a.b.clone2\n"
      "name: {{ .Values.name }}\n"
      "version: 1.0.0\n"
      "extra:\n"
      "      name: Deep Name (Clone 2)\n"
      "locales:\n"
      "  en:\n"
      "    name: English (Clone 2)\n"
      "  zh:\n"
      "    name: 中文名 (Clone 2)\n"
      "application:\n"
      "  subdomain: web-clone2\n"
      "  subdomain: web{{ .Env }}\n"
      "  routes:\n"
      "    - /a.b.clone2/api    # a.b.clone2 here too\n"
      "  # {{ comment }} mentions a.b.clone2\n"
      "package: {{ .ID }}\n";
  // The "%d" in the pattern takes the clone number, so 2 turns "English" into "English (Clone 2)".
  EXPECT_EQ(modifyManifestWithTextReplacement(in, 2, " (Clone %d)"), want);
  // Directives make the node-tree rewrites take the same way, and never hand the text to YAML.
  auto v1 = modifyManifest(in, 2, " (Clone %d)");
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(*v1, want);
  auto v2 = modifyPackageManifest(in, 2, " (Clone %d)");
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(*v2, want);
}

// Every row is rewritten as clone 1. Without a package line the fallback "unknown.package" serves
// as the old id, so that very text elsewhere in the manifest gets ".clone1". With an empty quoted
// id the package line becomes ".clone1", but nothing else changes, because an empty search text
// replaces nothing.
TEST(ModifyManifestWithTextReplacement, LineCases) {
  struct Case {
    const char* name;
    std::string in;
    // The name suffix, with "%d" standing for the clone number. A pattern without "%d" is appended
    // as it is, and an empty one leaves names alone. Inside quotes the finished suffix is escaped
    // for that style: a double quote gets a backslash in double quotes, a single quote is doubled
    // in single quotes, and a backslash is doubled only in double quotes.
    const char* pattern;
    std::string want;
  } cases[] = {
      {"package line is exactly the new id, other package lines too",
       "package: a.b\nname: n\npackage: other\n# {{x}}\n", "",
       "package: a.b.clone1\nname: n\npackage: a.b.clone1\n# {{x}}\n"},
      {"no package line: unknown.package", "name: n\nid: unknown.package\n# {{x}}\n", " %d",
       "name: n 1\nid: unknown.package.clone1\n# {{x}}\n"},
      {"quoted package id keeps its quotes",
       "package: \"org.example.app\"\nroute: /org.example.app/\n# {{x}}\n", "",
       "package: \"org.example.app.clone1\"\nroute: /org.example.app.clone1/\n# {{x}}\n"},
      {"single-quoted package id", "package: 'a.b'\n# {{x}}\n", "",
       "package: 'a.b.clone1'\n# {{x}}\n"},
      {"quoted directive as package value stays", "package: \"{{ .ID }}\"\nname: n\n", "",
       "package: \"{{ .ID }}\"\nname: n\n"},
      {"empty quoted id: nothing else is replaced", "package: \"\"\nx: \"y\"\n# {{x}}\n", "",
       "package: \".clone1\"\nx: \"y\"\n# {{x}}\n"},
      {"name in quotes gets the suffix inside", "name: \"Notes\"\nname: 'It''s'  \n# {{x}}\n",
       " (Clone %d)", "name: \"Notes (Clone 1)\"\nname: 'It''s (Clone 1)'  \n# {{x}}\n"},
      {"quote characters of the suffix are escaped for the quote style",
       "name: \"N\"\nname: 'M'\n# {{x}}\n", " \"'%d\\",
       "name: \"N \\\"'1\\\\\"\nname: 'M \"''1\\'\n# {{x}}\n"},
      {"a name followed by a comment gets the suffix at the end of the line",
       "name: \"Notes\" # c\n# {{x}}\n", "+", "name: \"Notes\" # c+\n# {{x}}\n"},
      {"CRLF line ends stay after the suffix",
       "package: a.b\r\nname: N\r\nsubdomain: s\r\n# {{x}}\r\n", " %d",
       "package: a.b.clone1\r\nname: N 1\r\nsubdomain: s-clone1\r\n# {{x}}\r\n"},
      {"name key must be the whole key", "names: x\nnickname: y\nName: z\n# {{x}}\n", "!",
       "names: x\nnickname: y\nName: z\n# {{x}}\n"},
      {"dollar and backslash in ids and suffix are literal",
       "package: a$1.b\\0\nname: n\n# {{x}} a$1.b\\0\n", " $1\\%d$&",
       "package: a$1.b\\0.clone1\nname: n $1\\1$&\n# {{x}} a$1.b\\0.clone1\n"},
      {"name with a \"{\" later on the line stays", "name: a {b}\n# {{x}}\n", "!",
       "name: a {b}\n# {{x}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modifyManifestWithTextReplacement(c.in, 1, c.pattern), c.want);
  }
}

// Unlike the rewrite above, this one is given both ids by its caller and leaves the name line
// untouched. The directives in the input send it down the text path, where a quoted directive as
// subdomain also stays.
TEST(ModifyV2Manifest, TemplatedManifestTouchesSubdomainsAndIdsOnly) {
  const std::string in =
      "package: a.b\n"
      "name: Notes\n"
      "application:\n"
      "  subdomain: web\n"
      "  subdomain: \"{{ .Sub }}\"\n"
      "  routes:\n"
      "    - /a.b/{{ .Path }}\n"
      "  upstreams:\n"
      "    - backend: http://a.b:80\n";
  // The id is replaced inside longer values too: in the backend URL only "a.b" grows, and the port
  // after it is kept.
  const std::string want =
      "package: a.b.clone4\n"
      "name: Notes\n"
      "application:\n"
      "  subdomain: web-clone4\n"
      "  subdomain: \"{{ .Sub }}\"\n"
      "  routes:\n"
      "    - /a.b.clone4/{{ .Path }}\n"
      "  upstreams:\n"
      "    - backend: http://a.b.clone4:80\n";
  auto out = modifyV2Manifest(in, "a.b", "a.b.clone4", 4);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, want);

  // An empty old id replaces nothing; the subdomain still gets its suffix.
  auto empty = modifyV2Manifest("subdomain: s\nroute: /x/{{ .P }}\n", "", ".clone1", 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "subdomain: s-clone1\nroute: /x/{{ .P }}\n");
}

}  // namespace
}  // namespace wex
