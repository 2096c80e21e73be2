/*
 * Puts the ZIP and TAR readers and writers behind one interface and chooses between them through a
 * fixed table. A caller gets a format by API name, by detection from the file, or by trying
 * extraction in table order. Extraction for clones keeps the carried entries in memory and hands
 * them to a clone writer, which builds its template from them on first use and reuses it for every
 * package. The formats hold no state of their own; the template inside a clone writer is the state
 * that changes.
 */
#include "archive/package_format.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "archive/tar_package_template.h"
#include "archive/zip_package_template.h"

namespace wex {
namespace {

// A PackageCloneWriter over a package template (ZipPackageTemplate, TarPackageTemplate) built
// from the carried entries `Carried` of a carrying extraction when the first clone is written.
template <class Template, class Carried>
class TemplateCloneWriter final : public PackageCloneWriter {
 public:
  // Only stores its arguments, so a template that cannot be built shows up as an error of layOut
  // or writeClone, not of the extraction.
  TemplateCloneWriter(std::filesystem::path dir, std::filesystem::path source, Carried carried,
                      size_t clones)
      : dir_(std::move(dir)),
        source_(std::move(source)),
        carried_(std::move(carried)),
        clones_(clones) {}

  Status writeClone(const std::filesystem::path& dest,
                    const ModifiedFiles& modifiedFiles) override {
    // After a successful layout this call only reads template_, which is what lets several threads
    // write clones at once. The first layout sets template_ without a lock and so belongs to one
    // thread.
    if (auto laid = layOut(); !laid) return laid;
    return write(*template_, dest, modifiedFiles);
  }

  Status layOut() override {
    // A failed build leaves template_ empty and carried_ in place, so the next call builds again
    // instead of returning a remembered error.
    if (template_) return {};
    auto built = Template::build(dir_, source_, carried_, clones_);
    if (!built) return fail(built.error());
    template_.emplace(std::move(*built));
    return {};
  }

  uint64_t folderBytes() const override { return template_ ? template_->folderBytes() : 0; }

 private:
  // The two overloads let the compiler pick the writer from the type of the template, since the
  // method names differ between ZIP and TAR.
  static Status write(const ZipPackageTemplate& t, const std::filesystem::path& dest,
                      const ModifiedFiles& modifiedFiles) {
    return t.createWex(dest, modifiedFiles);
  }
  static Status write(const TarPackageTemplate& t, const std::filesystem::path& dest,
                      const ModifiedFiles& modifiedFiles) {
    return t.createTarWex(dest, modifiedFiles);
  }

  // The extraction folder and the package it came from. Placeholders have their data only in the
  // package, so both must outlive the writer unchanged.
  std::filesystem::path dir_;
  std::filesystem::path source_;
  Carried carried_;
  size_t clones_;
  std::optional<Template> template_;
};

using FileSet = std::set<std::string, std::less<>>;

class ZipFormat final : public PackageFormat {
 public:
  std::string_view apiName() const override { return "v1"; }
  std::string_view tag() const override { return ""; }
  std::string_view readerName() const override { return "unzip"; }
  std::span<const std::string_view> descriptors() const override { return kDescriptors; }

  bool recognises(const std::filesystem::path& src) const override { return isZipPackage(src); }

  Status extract(const std::filesystem::path& src, const std::filesystem::path& dest,
                 const ExtractLimits& limits) const override {
    // With default options nothing is carried and every file is written in full, so the status is
    // all that matters here.
    return unzipPackage(src, dest, limits).status;
  }

  Result<std::unique_ptr<PackageCloneWriter>> extractForClones(const std::filesystem::path& src,
                                                               const std::filesystem::path& dest,
                                                               const ExtractLimits& limits,
                                                               const FileSet& writtenInFull,
                                                               size_t clones) const override {
    // The clones copy the deflated entries' compressed data from the package itself.
    UnzipOptions carry{.carryDeflated = true,
                       .writtenInFull = writtenInFull,
                       .placeholders = Placeholders::kInMemory};
    UnzipOutcome out = unzipPackage(src, dest, limits, carry);
    // The outcome holds its status beside the carried entries, which are filled in only after
    // success, so the status is tested before they are moved out.
    if (!out.status) return fail(out.status.error());
    return std::make_unique<TemplateCloneWriter<ZipPackageTemplate, ZipCarriedEntries>>(
        dest, src, std::move(out.carried), clones);
  }

  Status writePackage(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                      const ModifiedFiles& modifiedFiles) const override {
    return createWex(dest, sourceDir, modifiedFiles);
  }

 private:
  static constexpr std::array<std::string_view, 1> kDescriptors = {kManifestFile};
};

class TarFormat final : public PackageFormat {
 public:
  std::string_view apiName() const override { return "v2"; }
  std::string_view tag() const override { return "v2"; }
  std::string_view readerName() const override { return "untar"; }
  std::span<const std::string_view> descriptors() const override { return kDescriptors; }

  // Accepts any path without looking at it, so this format has to stay last in kFormats; placed
  // earlier, it would hide the formats after it from detection.
  bool recognises(const std::filesystem::path&) const override { return true; }

  Status extract(const std::filesystem::path& src, const std::filesystem::path& dest,
                 const ExtractLimits& limits) const override {
    return untar(src, dest, limits);
  }

  Result<std::unique_ptr<PackageCloneWriter>> extractForClones(const std::filesystem::path& src,
                                                               const std::filesystem::path& dest,
                                                               const ExtractLimits& limits,
                                                               const FileSet& writtenInFull,
                                                               size_t clones) const override {
    // The clones copy the other files' data from the package, where they lie uncompressed.
    auto carried = untarCarrying(src, dest, limits, writtenInFull, Placeholders::kInMemory);
    if (!carried) return fail(carried.error());
    return std::make_unique<TemplateCloneWriter<TarPackageTemplate, TarCarriedEntries>>(
        dest, src, std::move(*carried), clones);
  }

  Status writePackage(const std::filesystem::path& dest, const std::filesystem::path& sourceDir,
                      const ModifiedFiles& modifiedFiles) const override {
    return createTarWex(dest, sourceDir, modifiedFiles);
  }

 private:
  // The package descriptor comes first because the order tells callers which file holds the
  // package id.
  static constexpr std::array<std::string_view, 2> kDescriptors = {kPackageDescriptorFile,
                                                                   kManifestFile};
};

// kFormats stores the addresses of these two objects, and the functions below return references to
// them, which stay valid because the objects have static storage.
const ZipFormat kZipFormat;
const TarFormat kTarFormat;

// ZIP first: a TAR reader takes the oldest headers without any mark, a ZIP reader only a ZIP.
constexpr std::array<const PackageFormat*, 2> kFormats = {&kZipFormat, &kTarFormat};

}  // namespace

bool PackageFormat::hasPackageDescriptor() const {
  // False for ZipFormat, whose only descriptor is the manifest, and true for TarFormat.
  return std::ranges::find(descriptors(), kPackageDescriptorFile) != descriptors().end();
}

std::string PackageFormat::taggedPrefix(std::string_view prefix) const {
  std::string out(prefix);
  if (const std::string_view t = tag(); !t.empty()) out.append(t).push_back('-');
  return out;
}

const PackageFormat& zipPackageFormat() { return kZipFormat; }
const PackageFormat& tarPackageFormat() { return kTarFormat; }

std::span<const PackageFormat* const> packageFormats() { return kFormats; }

const PackageFormat& packageFormatForApiName(std::string_view apiName) {
  for (const PackageFormat* format : kFormats) {
    if (format->apiName() == apiName) return *format;
  }
  // Reached for an empty or unknown name; the match is exact, so "V2" ends up here too.
  return kZipFormat;
}

const PackageFormat& detectPackageFormat(const std::filesystem::path& src) {
  for (const PackageFormat* format : kFormats) {
    if (format->recognises(src)) return *format;
  }
  // TarFormat recognises everything, so the loop returns first while it is in the table; this line
  // gives the function a result on every path.
  return *kFormats.back();
}

Result<const PackageFormat*> extractPackage(const std::filesystem::path& src,
                                            const std::filesystem::path& dest) {
  for (const PackageFormat* format : kFormats) {
    // Success of the extraction itself decides, not recognises. The error of a failed attempt is
    // dropped, and the next format extracts into the same folder, over whatever that attempt left
    // there.
    if (format->extract(src, dest, defaultExtractLimits())) return format;
  }
  return fail(Error("failed to extract wex as zip or tar"));
}

}  // namespace wex
