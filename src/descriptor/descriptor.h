// Rewriting of package descriptors for a clone: the package id, display names, subdomains and
// the references to the package id in routes and back-ends.
//
// A descriptor holding template directives ("{{ ... }}") is rewritten line by line with regular
// expressions and never parsed as YAML. Any other descriptor is parsed with libyaml into a small
// node tree whose scalars remember their byte span; the edits change scalar texts only, and each
// changed scalar is spliced, re-rendered, back into the untouched source text. Every byte
// outside a changed scalar (comments, blank lines, indentation, further documents) stays as it
// was. Free functions without shared state, safe to call concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace wex {

class YamlNode;
class YamlDocument;

// The largest descriptor or build and template file read into memory: 16 MiB.
inline constexpr uint64_t kMaxDescriptorBytes = uint64_t{16} << 20;

// Reads a descriptor or template file whole: the one reader of descriptors, for the pipeline and
// the manifest editor alike. Errors: as readFile, and for a file above kMaxDescriptorBytes
// "read <path>: larger than 16 MiB, the limit for descriptor files" (kind TooLarge, EFBIG).
Result<std::string> readDescriptorFile(const std::filesystem::path& path);

// "%s.clone%d" of the old id and the clone number.
std::string cloneID(std::string_view oldPkg, int64_t cloneIndex);
// "-clone%d".
std::string cloneSuffix(int64_t cloneIndex);
// The name pattern with its first "%d" filled with `cloneIndex`, "%%" written as "%", a further
// "%d" written "%!d(MISSING)", everything else copied as it stands. The pattern is outside text
// and never reaches a printf-family formatter.
std::string formatNamePattern(std::string_view namePattern, int64_t cloneIndex);

// True when `content` holds "{{", then characters other than a line feed, then "}}".
bool hasTemplateDirectives(std::string_view content);

// The package id from the first line that begins with "package:" ("unknown.package" when there
// is none). One pair of matching surrounding quotes is removed from the value. A value that opens
// a quote and is cut off before its closing quote (a quoted directive: "{{ .ID }}" stops at the
// "{") is no id; the search goes on with the next package line.
std::string extractPackageID(std::string_view content);

// The text of the top-level "package" value of the document. Error: "package id not found".
Result<std::string> getPackageID(const YamlDocument& doc);

// Line-based rewrite of a templated version 1 manifest or version 2 package descriptor: every
// "name:" line gets the name suffix and every "subdomain:" line the clone suffix (unless the rest
// of the line holds a "{"), every occurrence of the old id becomes the new id, and every
// top-level package value becomes exactly the new id. A suffix goes before a line's carriage
// return, and inside the closing quote of a value that is one quoted scalar (escaped for its
// quote style); a quoted package value keeps its quotes around the new id, and a quoted directive
// as package value stays. Never fails.
std::string modifyManifestWithTextReplacement(std::string_view content, int64_t cloneIndex,
                                              std::string_view namePattern);

// Rewrite of a version 1 "manifest.yml". Errors: "failed to parse YAML: <reason>",
// "package id not found".
Result<std::string> modifyManifest(std::string_view originalContent, int64_t cloneIndex,
                                   std::string_view namePattern);

// Rewrite of a version 2 "package.yml" (package id, name, locales).
Result<std::string> modifyPackageManifest(std::string_view originalContent, int64_t cloneIndex,
                                          std::string_view namePattern);

// Rewrite of a version 2 "manifest.yml" (the "application" entries) with ids from the caller.
// A templated file gets the subdomain lines and the id replacement of the line-based rewrite.
// A file whose root is not a mapping (an empty file included) comes back byte for byte.
Result<std::string> modifyV2Manifest(std::string_view originalContent, std::string_view oldPkg,
                                     std::string_view newPkg, int64_t cloneIndex);

// In-place edits of a parsed tree (see descriptor/yaml_tree.h).
void modifyApplication(YamlNode& appNode, std::string_view oldPkg, std::string_view newPkg,
                       std::string_view cloneSuffix);
void modifyLocales(YamlNode& localesNode, std::string_view nameSuffix);

// The build and template files at the top of a package that every clone carries byte for byte.
inline constexpr std::array<std::string_view, 3> kTemplateYamlFiles = {
    "qvx-build.yml", "qvx-manifest.yml", "devshell-manifest.yml"};

// Enters "qvx-build.yml", "qvx-manifest.yml" and "devshell-manifest.yml" found at the top of
// `baseDir` into `modifiedFiles` unchanged. Missing files are skipped. Error:
// "failed to read <name>: <reason>" (entries already made stay), also for a file above
// kMaxDescriptorBytes, which the package writers then copy from the folder like any other file.
Status processTemplateYamlFiles(const std::filesystem::path& baseDir, ModifiedFiles& modifiedFiles);

}  // namespace wex
