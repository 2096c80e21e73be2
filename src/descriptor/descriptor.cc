/*
 * Rewrites a descriptor by one of two routes, chosen for each text by hasTemplateDirectives. The
 * line-based route takes the old id with extractPackageID and then runs several replacement passes
 * over the whole text. The tree route parses the text, takes the id with getPackageID, walks the
 * top-level entries, hands nested parts to modifyLocales and modifyApplication, and renders the
 * tree again. Identity rewrites on both routes build their values with cloneID, cloneSuffix and
 * formatNamePattern, so a clone is named alike either way. The compiled patterns, built on first
 * use, are the only state that calls share.
 */
#include "descriptor/descriptor.h"

#include <re2/re2.h>

#include <array>
#include <cerrno>

#include "base/clone_id.h"
#include "descriptor/text_rewrite.h"
#include "descriptor/yaml_tree.h"

namespace wex {
namespace {

constexpr std::string_view kUnknownPackage = "unknown.package";

// Compiled on the first call and kept. C++ initialises a local static once even when several
// threads arrive together, and the patterns below rely on the same rule.
const RE2& directivePattern() {
  static const RE2 re("\\{\\{.*?\\}\\}", byteMatchingOptions());
  return re;
}
// No blank may stand before "package:", so an indented key of that name in a nested mapping is not
// taken for the package id.
const RE2& packageIDPattern() {
  static const RE2 re("(?m)^package:\\s*([^\\s\\{]+)", byteMatchingOptions());
  return re;
}
const RE2& nameLinePattern() {
  static const RE2 re("(?m)^(\\s*name:\\s*)([^\\{\\n]+)$", byteMatchingOptions());
  return re;
}
const RE2& subdomainLinePattern() {
  static const RE2 re("(?m)^(\\s*subdomain:\\s*)([^\\{\\n]+)$", byteMatchingOptions());
  return re;
}
const RE2& packageLinePattern() {
  static const RE2 re("(?m)^(package:\\s*)([^\\s\\{]+)", byteMatchingOptions());
  return re;
}

// A package value that opens a quote it does not close ("{{ .ID }}" in quotes, cut at the "{")
// holds a directive, not an id.
bool isCutQuotedValue(std::string_view value) {
  // Needs a non-empty value, which both package patterns ensure by capturing at least one
  // character. For `package: "{{ .ID }}"` the capture is the opening quote alone.
  return (value[0] == '"' || value[0] == '\'') && splitQuoted(value).quote == 0;
}

bool isKey(const YamlNode* key, std::string_view name) { return key->isScalarText(name); }

void appendText(YamlNode& node, std::string_view suffix) {
  if (node.isScalar()) node.setText(node.text() + std::string(suffix));
}

void replaceInText(YamlNode& node, std::string_view oldPkg, std::string_view newPkg) {
  if (node.isScalar()) node.setText(replaceAllText(node.text(), oldPkg, newPkg));
}

// Applies `edit(key, value)` to every entry of a mapping, in order.
template <class Edit>
void forEachEntry(YamlNode& mapping, Edit edit) {
  // Children alternate key, value, key, value. `edit` may change texts but must not add or remove
  // children of this mapping, because the loop indexes the live list.
  const auto& c = mapping.children();
  for (size_t i = 0; i + 1 < c.size(); i += 2) edit(*c[i], *c[i + 1]);
}

struct CloneValues {
  std::string oldPkg;
  std::string newPkg;
  std::string cloneSuffix;
  std::string nameSuffix;
};

// Which top-level keys an identity rewrite touches: a version 1 manifest also holds the
// application's routing, a version 2 package descriptor does not.
enum class IdentityFile { kManifest, kPackageDescriptor };

// The node-tree rewrite of an identity descriptor: "name", "package", "locales" and, for a
// version 1 manifest, "application" at the top level.

Result<std::string> modifyIdentity(std::string_view content, int64_t cloneIndex,
                                   std::string_view namePattern, IdentityFile file) {
  auto doc = YamlDocument::parse(content);
  if (!doc) return fail(doc.error());
  // The old id is copied out before the walk: "package" may stand before "application", and the
  // routes must still be searched for the old id after the package value has changed.
  auto oldPkg = getPackageID(*doc);
  if (!oldPkg) return fail(oldPkg.error());
  const std::string newPkg = cloneID(*oldPkg, cloneIndex);
  const std::string suffix = cloneSuffix(cloneIndex);
  const std::string nameSuffix = formatNamePattern(namePattern, cloneIndex);
  // getPackageID has already failed for a missing root or one that is not a mapping, so the root
  // can be dereferenced here.
  forEachEntry(*doc->root(), [&](const YamlNode& key, YamlNode& value) {
    if (isKey(&key, "name")) {
      appendText(value, nameSuffix);
    } else if (isKey(&key, "package")) {
      value.setText(newPkg);
    } else if (isKey(&key, "locales")) {
      modifyLocales(value, nameSuffix);
    } else if (file == IdentityFile::kManifest && isKey(&key, "application")) {
      modifyApplication(value, *oldPkg, newPkg, suffix);
    }
  });
  return doc->render();
}

}  // namespace

Result<std::string> readDescriptorFile(const std::filesystem::path& path) {
  auto data = readFile(path, kMaxDescriptorBytes);
  // Only the size error is reworded. Other errors pass through with their kind, which
  // processTemplateYamlFiles needs to tell a missing file from an unreadable one.
  if (!data && data.error().kind() == ErrorKind::TooLarge) {
    return fail(Error(
        "read " + path.native() + ": larger than 16 MiB, the limit for descriptor files", EFBIG));
  }
  return data;
}

std::string cloneID(std::string_view oldPkg, int64_t cloneIndex) {
  return makeCloneID(oldPkg, cloneIndex);
}

std::string cloneSuffix(int64_t cloneIndex) { return "-clone" + std::to_string(cloneIndex); }

std::string formatNamePattern(std::string_view namePattern, int64_t cloneIndex) {
  std::string out;
  out.reserve(namePattern.size() + 20);
  bool filled = false;
  for (size_t i = 0; i < namePattern.size(); ++i) {
    const char c = namePattern[i];
    // A "%" at the very end has no partner to look at and is copied like an ordinary character.
    if (c != '%' || i + 1 >= namePattern.size()) {
      out += c;
    } else if (namePattern[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (namePattern[i + 1] == 'd') {
      // With clone number 3, "%d of %d" becomes "3 of %!d(MISSING)" and "%d%%" becomes "3%".
      out += filled ? "%!d(MISSING)" : std::to_string(cloneIndex);
      filled = true;
      ++i;
    } else {
      // Copies the "%" alone; the next round copies the character after it, so "%s" stays "%s".
      out += c;
    }
  }
  return out;
}

bool hasTemplateDirectives(std::string_view content) {
  return RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), directivePattern());
}

std::string extractPackageID(std::string_view content) {
  const RE2& re = packageIDPattern();
  const re2::StringPiece whole(content.data(), content.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= content.size() &&
         re.Match(whole, pos, content.size(), RE2::UNANCHORED, groups, 2)) {
    const std::string_view value(groups[1].data(), groups[1].size());
    // The search resumes behind the whole match, so a skipped value is not found again. Passing
    // the full text with an offset keeps "^" tied to real line starts.
    pos = static_cast<size_t>(groups[0].data() + groups[0].size() - content.data());
    if (isCutQuotedValue(value)) continue;
    const QuotedValue quoted = splitQuoted(value);
    return std::string(quoted.quote != 0 ? quoted.inner : value);
  }
  return std::string(kUnknownPackage);
}

Result<std::string> getPackageID(const YamlDocument& doc) {
  const YamlNode* root = doc.root();
  if (root != nullptr && root->isMapping()) {
    const auto& c = root->children();
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
      // The first "package" key decides; a later duplicate is not consulted, though modifyIdentity
      // overwrites its value too.
      if (isKey(c[i], "package")) return c[i + 1]->isScalar() ? c[i + 1]->text() : std::string();
    }
  }
  return fail("package id not found");
}

std::string modifyManifestWithTextReplacement(std::string_view content, int64_t cloneIndex,
                                              std::string_view namePattern) {
  // Read from the untouched content, before any pass changes it. For clone 2 of "com.a", `name:
  // App` gains the name suffix, `subdomain: app` becomes "app-clone2", and each "com.a" becomes
  // "com.a.clone2".
  const std::string oldPkg = extractPackageID(content);
  const std::string newPkg = cloneID(oldPkg, cloneIndex);
  std::string text =
      appendToMatchedLines(content, nameLinePattern(), formatNamePattern(namePattern, cloneIndex));
  text = appendToMatchedLines(text, subdomainLinePattern(), cloneSuffix(cloneIndex));
  text = replaceAllText(text, oldPkg, newPkg);
  // The pass above reaches only values that contain the old id. This one sets the remaining
  // top-level package lines as well: with old id "com.a", a second `package: org.b` also ends as
  // "com.a.clone2".
  return replaceAllMatches(
      text, packageLinePattern(), [&](std::string& out, const std::string_view* g) {
        const std::string_view value = g[2];
        out.append(g[1]);
        if (isCutQuotedValue(value)) {
          out.append(value);
        } else if (const QuotedValue quoted = splitQuoted(value); quoted.quote != 0) {
          // The value keeps its quotes: the id inside them is the text that was replaced.
          out.append(1, quoted.quote).append(newPkg).append(1, quoted.quote);
        } else {
          out.append(newPkg);
        }
      });
}

Result<std::string> modifyManifest(std::string_view originalContent, int64_t cloneIndex,
                                   std::string_view namePattern) {
  if (hasTemplateDirectives(originalContent)) {
    return modifyManifestWithTextReplacement(originalContent, cloneIndex, namePattern);
  }
  return modifyIdentity(originalContent, cloneIndex, namePattern, IdentityFile::kManifest);
}

Result<std::string> modifyPackageManifest(std::string_view originalContent, int64_t cloneIndex,
                                          std::string_view namePattern) {
  if (hasTemplateDirectives(originalContent)) {
    return modifyManifestWithTextReplacement(originalContent, cloneIndex, namePattern);
  }
  // On the tree route an "application" entry of a package descriptor is passed over. The templated
  // branch above makes no such distinction between the two kinds of file.
  return modifyIdentity(originalContent, cloneIndex, namePattern, IdentityFile::kPackageDescriptor);
}

Result<std::string> modifyV2Manifest(std::string_view originalContent, std::string_view oldPkg,
                                     std::string_view newPkg, int64_t cloneIndex) {
  const std::string suffix = cloneSuffix(cloneIndex);
  if (hasTemplateDirectives(originalContent)) {
    // Lines with "name:" get no suffix here, and there is no closing pass over package lines: only
    // subdomains and occurrences of the caller's old id change.
    std::string text = appendToMatchedLines(originalContent, subdomainLinePattern(), suffix);
    return replaceAllText(text, oldPkg, newPkg);
  }
  auto doc = YamlDocument::parse(originalContent);
  if (!doc) return fail(doc.error());
  YamlNode* root = doc->root();
  if (root != nullptr && root->isMapping()) {
    forEachEntry(*root, [&](const YamlNode& key, YamlNode& value) {
      if (isKey(&key, "application")) modifyApplication(value, oldPkg, newPkg, suffix);
    });
  }
  return doc->render();
}

// Inside this function the parameter hides the free function cloneSuffix, so the name stands for
// the finished text. Entries of an unexpected shape are passed over without an error.
void modifyApplication(YamlNode& appNode, std::string_view oldPkg, std::string_view newPkg,
                       std::string_view cloneSuffix) {
  if (!appNode.isMapping()) return;
  forEachEntry(appNode, [&](const YamlNode& key, YamlNode& value) {
    if (isKey(&key, "routes") && value.isSequence()) {
      for (YamlNode* item : value.children()) replaceInText(*item, oldPkg, newPkg);
    } else if (isKey(&key, "subdomain")) {
      appendText(value, cloneSuffix);
    } else if (isKey(&key, "upstreams") && value.isSequence()) {
      for (YamlNode* item : value.children()) {
        if (!item->isMapping()) continue;
        forEachEntry(*item, [&](const YamlNode& k, YamlNode& v) {
          if (isKey(&k, "backend")) replaceInText(v, oldPkg, newPkg);
        });
      }
    }
  });
}

void modifyLocales(YamlNode& localesNode, std::string_view nameSuffix) {
  if (!localesNode.isMapping()) return;
  // The outer key, such as "en", is ignored: each locale that is a mapping has its "name"
  // extended, and its other fields stay.
  forEachEntry(localesNode, [&](const YamlNode&, YamlNode& locale) {
    if (!locale.isMapping()) return;
    forEachEntry(locale, [&](const YamlNode& key, YamlNode& value) {
      if (isKey(&key, "name")) appendText(value, nameSuffix);
    });
  });
}

Status processTemplateYamlFiles(const std::filesystem::path& baseDir,
                                ModifiedFiles& modifiedFiles) {
  for (std::string_view name : kTemplateYamlFiles) {
    auto data = readDescriptorFile(baseDir / name);
    if (!data) {
      // A package need not hold these files, so absence is normal. Any other failure ends the
      // loop, and the names after it are not tried.
      if (data.error().isNotFound()) continue;
      return fail(wrap("failed to read " + std::string(name), data.error()));
    }
    // Replaces an entry already held under this name, so the bytes from the folder win over what
    // the caller put in the map.
    modifiedFiles.insert_or_assign(std::string(name), std::move(*data));
  }
  return {};
}

}  // namespace wex
