// A TAR writer for version 2 packages: POSIX ustar headers, with a PAX extended header in front
// of an entry only when one of its values does not fit ustar.
//
// A value does not fit when the path holds non-ASCII bytes or cannot be split into a prefix of
// at most 155 bytes and a name of at most 100 bytes at a "/", when the owner or group name holds
// non-ASCII bytes or is longer than 31 bytes, when the size reaches 8 GiB, when a user or group id
// exceeds 07777777, or when the modification time is negative or beyond 077777777777. The PAX
// header ("PaxHeaders/<base name>", type "x") then carries exactly those values; the ustar header
// holds a stand-in (the path with non-ASCII bytes replaced by "_", a zero number, an empty name).
//
// Directory entries carry no trailing "/" (type "5"); regular files have type "0". Data is padded
// with zeros to 512 bytes; finish() writes two zero blocks and no further record padding.
//
// Errors: a failure to write the output is sticky, as in ZipWriter. A source file that fails or
// ends early fails only that call; its entry is padded with zeros to the size in its header, so
// the archive stays readable.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_io.h"
#include "base/error.h"

namespace wex {

// The header fields of one entry.
struct TarEntry {
  std::string name;   // relative path, "/"-separated, no trailing "/"
  char type = '0';    // '0' regular file, '5' directory
  uint32_t mode = 0;  // permission bits with set-user-id, set-group-id and sticky (07777)
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;  // empty when unknown
  std::string gname;
  int64_t mtime = 0;  // whole seconds
  uint64_t size = 0;  // data bytes of a regular file; 0 for a directory
};

// The header block(s) of an entry: a PAX header and its records when needed, then the ustar
// header. Exposed for tests.
std::string encodeTarHeaders(const TarEntry& entry);

// Owner and group names from the system databases (getpwuid_r, getgrgid_r), cached per instance.
// Unknown ids give "".
class OwnerNames {
 public:
  const std::string& user(uid_t uid);
  const std::string& group(gid_t gid);

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// A TarEntry from a file's status: mode & 07777, ids and their names, the modification time
// rounded to the nearest second, the size of a regular file.
TarEntry tarEntryFromStat(std::string name, const struct stat& st, OwnerNames& names);

class TarWriter {
 public:
  // Writes to `fd` (borrowed; an empty file at position 0). `path` names the output in errors.
  TarWriter(int fd, std::filesystem::path path);
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // A directory entry (size ignored, written as 0).
  Status addDirectory(TarEntry entry);
  // A regular file whose data is `data` (entry.size is set to its length).
  Status addFileFromBytes(TarEntry entry, std::string_view data);
  // A regular file whose data is the first entry.size bytes of `file`. The header is written
  // first; when the file cannot be opened or is shorter, the entry is padded with zeros and the
  // error is returned ("open <path>: <reason>", "read <path>: unexpected end of file").
  Status addFileFromPath(const TarEntry& entry, const std::filesystem::path& file);

  // Entries laid out earlier (headers, data and padding as ranges of open files), copied by the
  // kernel together with the ranges next to them. A range that cannot be read becomes the
  // writer's (sticky) error.
  Status addLaidOut(const std::vector<FileSpan>& pieces);

  // Writes the two zero blocks that end the archive and flushes. Returns the first output error.
  Status finish();

  const Status& status() const { return out_.status(); }
  uint64_t size() const { return out_.offset(); }

 private:
  void emitZeros(uint64_t count);

  ArchiveOutput out_;
  bool finished_ = false;
};

}  // namespace wex
