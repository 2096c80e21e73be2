/*
 * Answers HTTP requests from files held in memory. `sub` cuts one folder out of a file list and
 * sorts it, and the lookups rest on that order: `file` and `isDir` use a binary search.
 * `serveEmbeddedTree` cleans the request path and settles on a file, a listing, a redirect or a
 * 404. A file goes on to `serveEmbeddedFile`, which picks the gzip or the identity bytes and
 * leaves conditions, ranges and the body to `serveContent`.
 */
#include "http/embedded.h"

#include <algorithm>

#include "base/files.h"
#include "base/url.h"
#include "http/file_serving.h"

namespace wex::http {
namespace {

constexpr std::string_view kNotFoundText = "404 page not found";

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A q-value in thousandths ("0.5" is 500), -1 when it is not one: "0" or "1", optionally
// followed by "." and up to three digits, and not above 1.
int parseQValue(std::string_view s) {
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return -1;
  int value = (s.front() - '0') * 1000;
  s.remove_prefix(1);
  if (s.empty()) return value;
  // What follows the first digit may be the dot and three digits, so `scale` is 100, 10 and 1 for
  // the digits it multiplies: "0.25" gives 200 + 50 = 250. A bare "0." passes as 0.
  if (s.front() != '.' || s.size() > 4) return -1;
  int scale = 100;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return -1;
    value += (c - '0') * scale;
    scale /= 10;
  }
  return value > 1000 ? -1 : value;
}

std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(Response& res, std::string location) {
  res.status = 301;
  res.setHeader("Location", std::move(location));
}

}  // namespace

Result<EmbeddedTree> EmbeddedTree::sub(const std::vector<EmbeddedFile>& files,
                                       std::string_view dir) {
  std::string prefix(dir);
  prefix.push_back('/');
  EmbeddedTree tree;
  for (const EmbeddedFile& f : files) {
    // The slash in `prefix` keeps "static2/a" out of "static", and the strict size test leaves out
    // an entry with nothing after the slash, so no relative path is empty.
    if (f.path.size() > prefix.size() && f.path.substr(0, prefix.size()) == prefix) {
      // The copy duplicates only the tag. Path, data and gzip stay views, so the bytes behind them
      // must outlive the tree.
      EmbeddedFile rel = f;
      rel.path = f.path.substr(prefix.size());
      tree.files_.push_back(std::move(rel));
    }
  }
  if (tree.files_.empty()) return fail("open " + std::string(dir) + ": file does not exist");
  // The table is generated sorted; sorting again keeps lookups right for any caller's list.
  std::sort(tree.files_.begin(), tree.files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
  return tree;
}

const EmbeddedFile* EmbeddedTree::file(std::string_view rel) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), rel,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != rel) return nullptr;
  return &*it;
}

bool EmbeddedTree::isDir(std::string_view rel) const {
  if (rel.empty()) return true;
  std::string prefix(rel);
  prefix.push_back('/');
  // Paths that start with `prefix` sort together, right from where `prefix` itself would stand, so
  // looking at one entry is enough: "vs" searches for "vs/" and lands on "vs/loader.js".
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> EmbeddedTree::list(std::string_view rel) const {
  std::string prefix(rel);
  if (!prefix.empty()) prefix.push_back('/');
  std::vector<std::string> names;
  for (const EmbeddedFile& f : files_) {
    if (f.path.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = f.path.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    // Files of one sub-folder follow each other, so "vs/a.js" and "vs/b.js" add "vs/" once.
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool acceptsGzip(std::string_view acceptEncoding) {
  int gzipQ = -1;  // the best q-value given to gzip by name, -1 when it is not named
  int anyQ = -1;   // the q-value of "*"
  std::string_view rest = acceptEncoding;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);

    size_t semi = item.find(';');
    std::string_view coding = trimSpace(item.substr(0, semi));
    // An item without a q parameter counts as 1, that is 1000 thousandths.
    int q = 1000;
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      // `semi` moves on before the parameter is looked at, so the `continue` below goes to the
      // next parameter instead of repeating this one.
      semi = item.find(';');
      std::string_view param = trimSpace(item.substr(0, semi));
      size_t eq = param.find('=');
      if (eq == std::string_view::npos || !iequals(trimSpace(param.substr(0, eq)), "q")) continue;
      q = parseQValue(trimSpace(param.substr(eq + 1)));
    }
    if (q < 0) continue;  // a broken q-value: the item says nothing
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
      gzipQ = std::max(gzipQ, q);
    } else if (coding == "*") {
      anyQ = std::max(anyQ, q);
    }
  }
  // gzip by name outranks "*": "gzip;q=0, *" gives gzipQ 0 and anyQ 1000, and the answer is no.
  if (gzipQ >= 0) return gzipQ > 0;
  return anyQ > 0;
}

std::string gzipEtag(std::string_view etag) {
  if (etag.size() < 2 || etag.back() != '"') return std::string(etag);
  std::string out(etag.substr(0, etag.size() - 1));
  out += "-gz\"";
  return out;
}

void serveEmbeddedFile(const Request& req, Response& res, const EmbeddedFile& file,
                       std::string_view cacheControl) {
  // A range names bytes of the identity form; a client that asks for one gets that form.
  bool gzip =
      !file.gzip.empty() && !req.headers.has("Range") && acceptsGzip(req.header("Accept-Encoding"));
  res.setHeader("Vary", "Accept-Encoding");
  if (!cacheControl.empty()) res.setHeader("Cache-Control", std::string(cacheControl));

  FileSource src;
  src.name = std::string(file.path);
  src.contentType = typeByExtension(file.path);
  // The identity bytes are sniffed even when the gzip form is sent, because the type describes the
  // decoded content.
  if (src.contentType.empty()) src.contentType = detectContentType(file.data);
  std::string zipTag = file.etag.empty() ? std::string() : gzipEtag(file.etag);
  if (gzip) {
    src.data = staticBytes(file.gzip);
    src.etag = zipTag;
    // The other form's tag counts only for If-None-Match; If-Match and If-Range are compared with
    // the tag of the form being sent.
    src.sameContentEtag = file.etag;
    src.contentEncoding = "gzip";
  } else {
    src.data = staticBytes(file.data);
    src.etag = file.etag;
    if (!file.gzip.empty()) src.sameContentEtag = zipTag;
  }
  serveContent(req, res, std::move(src));
}

void serveEmbeddedTree(const Request& req, Response& res, const EmbeddedTree& tree,
                       std::string upath, std::string_view cacheControl) {
  // This also makes `upath` non-empty, which the `back()` calls below need.
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  std::string clean = cleanPath(upath);
  std::string rel = clean == "/" ? "" : clean.substr(1);
  if (const EmbeddedFile* f = tree.file(rel)) {
    if (upath.back() == '/') {
      // For "/vs/loader.js/" the target is "../loader.js", which a client resolves to
      // "/vs/loader.js". Being relative, it also holds when the tree is mounted below a prefix
      // that `upath` does not carry.
      redirect(res, "../" + escapePathSegment(baseName(clean)));
      return;
    }
    serveEmbeddedFile(req, res, *f, cacheControl);
    return;
  }
  if (!tree.isDir(rel)) {
    res.status = 404;
    res.setContent(std::string(kNotFoundText), kTextType);
    return;
  }
  // The listing's links are relative, so without the final slash a client would resolve them
  // against the parent folder.
  if (upath.back() != '/') {
    redirect(res, escapePathSegment(baseName(clean)) + "/");
    return;
  }
  std::string html =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& name : tree.list(rel)) {
    bool dir = name.back() == '/';
    // The slash comes off before escaping and goes back on after it, so it stays a separator in
    // the link.
    std::string href = escapePathSegment(dir ? name.substr(0, name.size() - 1) : name);
    if (dir) href.push_back('/');
    html += "<a href=\"" + href + "\">" + escapeHtml(name) + "</a>\n";
  }
  html += "</pre>\n";
  res.status = 200;
  res.setContent(std::move(html), kHtmlType);
}

}  // namespace wex::http
