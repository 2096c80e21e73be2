/*
 * Encodes entries as TAR blocks and streams them to one output. tarEntryFromStat turns a file
 * status into header fields, encodeTarHeaders turns those into one ustar block or a PAX header
 * plus ustar block, and TarWriter puts data and zero padding behind it. The writer's methods share
 * out_, whose first output error stops later additions, and finished_, which closes the archive to
 * new entries. Each file entry must fill exactly the blocks its header announces, since a reader
 * finds the next header by that size.
 */
#include "archive/tar_writer.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/archive_io.h"
#include "base/files.h"

namespace wex {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameLen = 100;
constexpr size_t kPrefixLen = 155;
constexpr size_t kOwnerNameMax = 31;  // 32-byte field, NUL-terminated
// Seven digits, as an 8-byte field keeps one byte for the NUL: 2097151.
constexpr uint64_t kMaxOctal7 = 07777777;
// Eleven digits of a 12-byte field: 8589934591, one less than 8 GiB.
constexpr int64_t kMaxOctal11 = 077777777777;

bool isAscii(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; });
}

// Works byte by byte and keeps the length, so a two-byte UTF-8 letter becomes "__".
std::string replaceNonAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if ((c & 0x80) != 0) c = '_';
  }
  return out;
}

// Splits `path` into a ustar prefix and name at a "/"; false when no split fits.
bool splitUstarPath(std::string_view path, std::string* prefix, std::string* name) {
  if (path.size() <= kNameLen) {
    prefix->clear();
    name->assign(path);
    return true;
  }
  // The leftmost "/" that leaves at most 100 bytes after it gives the shortest prefix.
  for (size_t i = path.size() - kNameLen - 1; i < path.size(); ++i) {
    // For a path of 120 bytes the search starts at index 19, where a "/" leaves exactly 100 bytes
    // for the name.
    if (path[i] != '/') continue;
    // The first "/" found decides: later ones only lengthen the prefix, so past 155 none can fit.
    // An empty prefix or an empty name is refused too. The outputs are untouched on failure.
    if (i == 0 || i > kPrefixLen || i + 1 == path.size()) return false;
    prefix->assign(path.substr(0, i));
    name->assign(path.substr(i + 1));
    return true;
  }
  return false;
}

// `value` as `width` - 1 octal digits and a NUL.
void putOctal(char* field, size_t width, uint64_t value) {
  // Fills from the right with leading zeros: 0644 in width 8 gives "0000644" and a NUL. Higher
  // digits that do not fit are dropped silently, so callers check the range first.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

// Relies on the block being zeroed: shorter text ends in NULs, while text that fills the field has
// no terminator.
void putText(char* field, size_t width, std::string_view text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

struct UstarFields {
  std::string prefix;
  std::string name;
  uint32_t mode = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;
  char type = '0';
  std::string uname;
  std::string gname;
};

std::string ustarBlock(const UstarFields& f) {
  char h[kBlock] = {};
  putText(h + 0, 100, f.name);
  putOctal(h + 100, 8, f.mode);
  putOctal(h + 108, 8, f.uid);
  putOctal(h + 116, 8, f.gid);
  putOctal(h + 124, 12, f.size);
  putOctal(h + 136, 12, f.mtime);
  // The checksum is defined over the block with its own field read as spaces, so these go in
  // before summing.
  std::memset(h + 148, ' ', 8);
  h[156] = f.type;
  // Two literals, because "\000" written in one would be read as a single octal escape.
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  putText(h + 265, 32, f.uname);
  putText(h + 297, 32, f.gname);
  putOctal(h + 329, 8, 0);
  putOctal(h + 337, 8, 0);
  putText(h + 345, 155, f.prefix);
  // At most 512 * 255 = 130560, or 377000 in octal, so six digits always suffice.
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  putOctal(h + 148, 7, sum);  // six digits and a NUL; the eighth byte stays a space
  return std::string(h, kBlock);
}

std::string paxRecord(std::string_view key, std::string_view value) {
  // "<length> <key>=<value>\n", where the length counts its own digits.
  const size_t base = key.size() + value.size() + 3;
  // Repeats until the length agrees with its own digit count. With key "path" and a 91-byte value,
  // base is 98 and the length goes 99, 100, 101, where three digits plus 98 match.
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = base + std::to_string(len).size();
  std::string rec = std::to_string(len);
  rec.append(" ").append(key).append("=").append(value).append("\n");
  return rec;
}

// Zeros needed to reach a block boundary: 24 for 1000 bytes, 0 for 0 or 512.
uint64_t padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

std::string encodeTarHeaders(const TarEntry& e) {
  UstarFields f;
  f.type = e.type;
  f.mode = e.mode & 07777;
  f.size = e.type == '5' ? 0 : e.size;
  std::vector<std::pair<std::string, std::string>> pax;

  if (!isAscii(e.name) || !splitUstarPath(e.name, &f.prefix, &f.name)) {
    pax.emplace_back("path", e.name);
    const std::string stand = replaceNonAscii(e.name);
    // The replaced path is as long as the original and its slashes stay put; if it cannot be split
    // either, its first 100 bytes serve.
    if (!splitUstarPath(stand, &f.prefix, &f.name)) {
      f.prefix.clear();
      f.name = stand.substr(0, kNameLen);
    }
  }
  // A value out of range leaves the ustar field at 0 and travels as a decimal PAX record, which
  // may be negative.
  auto number = [&](const char* key, int64_t value, int64_t max, uint64_t* field) {
    if (value >= 0 && value <= max) {
      *field = static_cast<uint64_t>(value);
    } else {
      pax.emplace_back(key, std::to_string(value));
    }
  };
  number("uid", e.uid, kMaxOctal7, &f.uid);
  number("gid", e.gid, kMaxOctal7, &f.gid);
  auto ownerName = [&](const char* key, const std::string& value, std::string* field) {
    if (isAscii(value) && value.size() <= kOwnerNameMax) {
      *field = value;
    } else {
      pax.emplace_back(key, value);
    }
  };
  ownerName("uname", e.uname, &f.uname);
  ownerName("gname", e.gname, &f.gname);
  if (f.size > static_cast<uint64_t>(kMaxOctal11)) {
    pax.emplace_back("size", std::to_string(f.size));
    f.size = 0;
  }
  number("mtime", e.mtime, kMaxOctal11, &f.mtime);

  std::string out;
  if (!pax.empty()) {
    std::string records;
    // Values are UTF-8 unless said otherwise; a name with other bytes is passed on as it is.
    const bool binary = std::any_of(pax.begin(), pax.end(), [](const auto& kv) {
      return (kv.first == "path" || kv.first == "uname" || kv.first == "gname") &&
             !isValidUtf8(kv.second);
    });
    // Comes first, so a reader meets it before the values it governs.
    if (binary) records += paxRecord("hdrcharset", "BINARY");
    for (const auto& [key, value] : pax) records += paxRecord(key, value);
    UstarFields x;
    x.type = 'x';
    x.mode = 0644;
    x.size = records.size();
    x.mtime = f.mtime;
    x.name = "PaxHeaders/" + replaceNonAscii(baseName(e.name));
    // The name is plain ASCII by now, so the cut cannot split a character.
    if (x.name.size() > kNameLen) x.name.resize(kNameLen);
    out += ustarBlock(x);
    out += records;
    out.append(padding(records.size()), '\0');
  }
  out += ustarBlock(f);
  return out;
}

namespace {

// The name from a reentrant passwd or group lookup (getpwuid_r, getgrgid_r), growing the buffer
// while it is too small; "" when there is no such entry.
template <class Record, class Id, class Lookup>
std::string lookUpName(Id id, int sizeHintName, Lookup lookup, char* Record::*nameField) {
  long hint = ::sysconf(sizeHintName);
  // sysconf gives -1 when it has no limit to suggest, hence the fixed start size.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  Record record{};
  Record* found = nullptr;
  int rc = 0;
  // Doubles the buffer up to 1 MiB; if that is still too small, the result is "", as for an
  // unknown id.
  while ((rc = lookup(id, &record, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (size_t{1} << 20)) {
    buf.resize(buf.size() * 2);
  }
  // The name points into buf, so it has to be copied into the returned string before buf goes
  // away.
  return (rc == 0 && found != nullptr) ? found->*nameField : "";
}

}  // namespace

const std::string& OwnerNames::user(uid_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  // An empty result is cached as well, so an unknown id is looked up once. Map nodes do not move,
  // so references returned earlier survive later insertions.
  return users_[uid] =
             lookUpName<struct passwd>(uid, _SC_GETPW_R_SIZE_MAX, ::getpwuid_r, &passwd::pw_name);
}

const std::string& OwnerNames::group(gid_t gid) {
  auto it = groups_.find(gid);
  if (it != groups_.end()) return it->second;
  return groups_[gid] =
             lookUpName<struct group>(gid, _SC_GETGR_R_SIZE_MAX, ::getgrgid_r, &group::gr_name);
}

TarEntry tarEntryFromStat(std::string name, const struct stat& st, OwnerNames& names) {
  TarEntry e;
  e.name = std::move(name);
  e.type = S_ISDIR(st.st_mode) ? '5' : '0';
  e.mode = st.st_mode & 07777;
  e.uid = st.st_uid;
  e.gid = st.st_gid;
  e.uname = names.user(st.st_uid);
  e.gname = names.group(st.st_gid);
  // Half a second rounds up: 10.5 s becomes 11, 10.499 s stays 10.
  e.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
  e.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  return e;
}

TarWriter::TarWriter(int fd, std::filesystem::path path) : out_(fd, std::move(path)) {}

void TarWriter::emitZeros(uint64_t count) {
  static const char kZeros[kBlock * 8] = {};
  // Writes in chunks of up to 4096 bytes, so 10000 zeros go out as 4096, 4096 and 1808, and gives
  // up once the output has failed.
  while (count > 0 && out_.ok()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof kZeros));
    out_.emit(std::string_view(kZeros, n));
    count -= n;
  }
}

Status TarWriter::addDirectory(TarEntry entry) {
  if (!out_.ok()) return out_.status();
  if (finished_) return fail(Error("tar writer: archive already finished"));
  entry.type = '5';
  entry.size = 0;
  out_.emit(encodeTarHeaders(entry));
  return out_.status();
}

Status TarWriter::addFileFromBytes(TarEntry entry, std::string_view data) {
  if (!out_.ok()) return out_.status();
  if (finished_) return fail(Error("tar writer: archive already finished"));
  entry.type = '0';
  // Set before encoding, so a header kept from the file being replaced can be passed in unchanged.
  entry.size = data.size();
  out_.emit(encodeTarHeaders(entry));
  out_.emit(data);
  emitZeros(padding(data.size()));
  return out_.status();
}

Status TarWriter::addFileFromPath(const TarEntry& entry, const std::filesystem::path& file) {
  if (!out_.ok()) return out_.status();
  if (finished_) return fail(Error("tar writer: archive already finished"));
  TarEntry e = entry;
  e.type = '0';
  out_.emit(encodeTarHeaders(e));
  // The header now promises this many bytes, so every path below that still has a working output
  // must emit them all.
  const uint64_t total = e.size + padding(e.size);
  auto in = openRegularFile(file);
  if (!in) {
    emitZeros(total);
    if (!out_.ok()) return out_.status();
    return fail(in.error());
  }
  CopyOutcome copy = out_.copyFrom(in->get(), -1, e.size, file);
  const uint64_t copied = copy.copied;
  Status source;
  if (copy.readError) source = fail(*copy.readError);
  // An output error outranks a source error, since it ends the whole archive and not just this
  // entry.
  if (!out_.ok()) return out_.status();
  if (source && copied < e.size) {
    source = fail(Error("read " + file.native() + ": unexpected end of file"));
  }
  // Covers missing data and block padding together: with size 1000 and 600 bytes copied, 1024 -
  // 600 = 424 zeros.
  emitZeros(total - copied);
  if (!out_.ok()) return out_.status();
  return source;
}

Status TarWriter::addLaidOut(const std::vector<FileSpan>& pieces) {
  if (!out_.ok()) return out_.status();
  if (finished_) return fail(Error("tar writer: archive already finished"));
  // The pieces already include their padding, so no zeros are added here.
  for (const FileSpan& piece : pieces)
    out_.copyLater(piece.fd, piece.offset, piece.length, piece.path);
  return out_.status();
}

Status TarWriter::finish() {
  if (finished_) return out_.status();
  // Set before the trailer is written, so a repeated call cannot add a second one and just returns
  // the status.
  finished_ = true;
  emitZeros(2 * kBlock);
  out_.flush();
  return out_.status();
}

}  // namespace wex
