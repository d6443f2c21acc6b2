/*
 * Installs an upgrade archive in two phases. install_upgrade_archive first makes a mkdtemp staging
 * folder beside the archive. stage_upgrade_archive then reads each entry through libarchive and
 * unpacks it into that folder by way of stage_entry and unpack_file, checking the name, type,
 * entry count, total size and CRC. Only if staging succeeds and a top-level regular uk.txt exists
 * does move_staged_files rename the tree into the archive's folder, merging it into existing
 * folders. The staging folder is removed either way, and then uk.txt runs under sh. Below the two
 * folders all access uses descriptor-relative *at calls with O_NOFOLLOW where links must not be
 * entered.
 */
#include "web/upgrade_archive.h"

#include "platform/platform.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <array>
#include <memory>
#include <vector>

namespace {

// An upgrade script may write flash for minutes; it is never cut short early.
constexpr int upgrade_script_limit_ms = 30 * 60 * 1000;

// Lets unique_ptr release a reader with archive_read_free.
struct archive_closer {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Owns one descriptor and closes it on destruction when it is not negative; copying is deleted so
// each descriptor is closed once.
class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  ~fd_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  int get() const { return fd_; }
 private:
  int fd_;
};

struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};

// The name's components without empty and "." ones; false for an absolute
// name, a ".." component or nothing left.
bool split_entry_name(const char* name, std::vector<std::string>& parts) {
  // Example: "./a//b/" gives {"a", "b"}; "a/../b", "/etc" and "./" all give false. The loop runs
  // while start <= size, so a trailing slash yields one empty part, which is skipped.
  parts.clear();
  if (name == nullptr || name[0] == '\0' || name[0] == '/') return false;
  std::string text = name;
  for (size_t start = 0; start <= text.size();) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(start, slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return !parts.empty();
}

// Opens (creating when missing) the folder chain below `root`; -1 on failure.
int open_folders(int root, const std::vector<std::string>& parts, size_t count) {
  // Works on a duplicate of root, so the loop can close `current` at each step without closing the
  // caller's descriptor.
  int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; i < count && current >= 0; ++i) {
    int next = -1;
    // An existing name is accepted, but openat with O_DIRECTORY and O_NOFOLLOW fails on a link or
    // a plain file, which ends the chain with -1.
    if (::mkdirat(current, parts[i].c_str(), 0755) == 0 || errno == EEXIST)
      next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  return current;
}

// Table-driven CRC-32 with the reflected polynomial; the table is built once on first use.
uint32_t crc32_update(uint32_t crc, const char* data, size_t length) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // (0u - (c & 1)) is all ones when the low bit is set, so the polynomial is XORed in without
      // a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
      t[i] = c;
    }
    return t;
  }();
  // The inversion on entry and exit lets calls be chained: updating with "ab" gives the same
  // result as updating with "a" and then feeding that result back with "b", starting from 0.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ static_cast<uint8_t>(data[i])) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Little-endian value of `bytes` bytes: {0x34, 0x12} with 2 gives 0x1234.
uint32_t le(const uint8_t* at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

enum class rar4_scan { not_rar4, read, broken };

// The data CRCs of a RAR 4 archive's file headers, in order: its reader does
// not compare those of stored entries itself.
rar4_scan rar4_file_crcs(const std::string& path, std::vector<uint32_t>& crcs) {
  // A file that cannot be opened counts as broken; a file without the 7-byte signature (RAR 5
  // among them) counts as not_rar4, and the caller then leaves checking to libarchive.
  crcs.clear();
  FILE* file = ::fopen(path.c_str(), "rbe");
  if (!file) return rar4_scan::broken;
  std::unique_ptr<FILE, int (*)(FILE*)> hold(file, &::fclose);
  uint8_t head[20];
  if (fread(head, 1, 7, file) != 7 || std::memcmp(head, "Rar!\x1a\x07\x00", 7) != 0) return rar4_scan::not_rar4;
  for (;;) {
    size_t got = fread(head, 1, 7, file);
    // End of file exactly at a block boundary ends the scan as read; a partial 7-byte header is
    // broken.
    if (got == 0) return rar4_scan::read;
    if (got != 7) return rar4_scan::broken;
    // Bytes 2, 3–4 and 5–6 of each block header hold the type, the flags and the header size.
    const uint32_t type = head[2], flags = le(head + 3, 2), size = le(head + 5, 2);
    const bool file_header = type == 0x74;
    size_t consumed = 7;
    uint64_t added = 0;
    // Type 0x74 blocks and blocks with flag 0x8000 carry 4 more bytes: a size of data that follows
    // the header and is skipped with it.
    if (file_header || (flags & 0x8000)) {
      if (fread(head + 7, 1, 4, file) != 4) return rar4_scan::broken;
      added = le(head + 7, 4);
      consumed = 11;
    }
    if (file_header) {
      // A type 0x74 block with flag 0x100 set stops the scan as broken. Otherwise 9 more bytes are
      // read, and bytes 16–19 give the CRC recorded for that entry.
      if ((flags & 0x100) || fread(head + 11, 1, 9, file) != 9) return rar4_scan::broken;
      crcs.push_back(le(head + 16, 4));
      consumed = 20;
    }
    // Skips the rest of the header plus the added data. Example: header size 40, 20 bytes read,
    // 1000 added gives a seek of 1020 forward. A declared size smaller than what was already read
    // is broken.
    if (size < consumed || fseeko(file, off_t(size - consumed) + off_t(added), SEEK_CUR) != 0)
      return rar4_scan::broken;
    // Type 0x7b ends the scan even if more bytes follow.
    if (type == 0x7b) return rar4_scan::read;
  }
}

// Retries after EINTR and continues after partial writes; a zero-byte write counts as failure so
// the loop cannot spin.
bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool unpack_file(archive* a, int folder, const std::string& name, uint64_t& unpacked, uint32_t& crc,
                 std::string& reason) {
  crc = 0;
  // Any existing file is truncated; a link in the file's place makes openat fail instead of being
  // followed.
  fd_holder out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (out.get() < 0) {
    reason = "cannot create " + name;
    return false;
  }
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
    if (n == 0) return true;
    if (n < 0) {
      reason = std::string("bad data in ") + name + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
      return false;
    }
    unpacked += static_cast<uint64_t>(n);
    // `unpacked` is the running total over all entries, so the 128 MiB cap applies to the whole
    // archive, not to each file.
    if (unpacked > upgrade_unpacked_most) {
      reason = "archive unpacks to more than 128 MiB";
      return false;
    }
    // The CRC covers exactly the bytes written, so it can be compared with the header CRC after
    // the data ends.
    crc = crc32_update(crc, chunk.data(), static_cast<size_t>(n));
    if (!write_all(out.get(), chunk.data(), static_cast<size_t>(n))) {
      reason = "cannot write " + name;
      return false;
    }
  }
}

// `expected_crc` null: the reader checks the data itself.
bool stage_entry(archive* a, archive_entry* entry, int staging_fd, uint64_t& unpacked, const uint32_t* expected_crc,
                 std::string& reason) {
  const char* raw = archive_entry_pathname(entry);
  std::string shown = raw ? raw : "?";
  std::vector<std::string> parts;
  if (!split_entry_name(raw, parts)) {
    reason = "entry name refused: " + shown;
    return false;
  }
  if (archive_entry_is_encrypted(entry)) {
    reason = "encrypted entry: " + shown;
    return false;
  }
  mode_t type = archive_entry_filetype(entry);
  bool link = archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
  if (link || (type != AE_IFREG && type != AE_IFDIR)) {
    reason = "entry is no regular file or folder: " + shown;
    return false;
  }
  // Checks the declared size before any data is written. The subtraction cannot wrap, because
  // unpack_file fails as soon as `unpacked` passes the cap.
  if (archive_entry_size_is_set(entry) && uint64_t(archive_entry_size(entry)) > upgrade_unpacked_most - unpacked) {
    reason = "archive unpacks to more than 128 MiB";
    return false;
  }
  bool folder = type == AE_IFDIR;
  // A folder entry opens its whole chain; a file opens only its parents. For "a/b/c.txt" that is a
  // then b.
  fd_holder parent(open_folders(staging_fd, parts, folder ? parts.size() : parts.size() - 1));
  if (parent.get() < 0) {
    reason = "cannot create the folders of " + shown;
    return false;
  }
  if (folder) return true;
  uint32_t crc = 0;
  if (!unpack_file(a, parent.get(), parts.back(), unpacked, crc, reason)) return false;
  // Folder entries returned earlier, so only file entries are compared, although a folder still
  // uses up its place in the RAR 4 CRC list.
  if (expected_crc && crc != *expected_crc) {
    reason = "CRC error in " + shown;
    return false;
  }
  return true;
}

// Regular files get mode 0755 and are then renamed into `to`, replacing a same-named file there.
// Folders are created or entered and then merged by recursing through move_staged_files.
bool move_entry(int from, int to, const char* name, std::string& reason) {
  struct stat source {};
  if (::fstatat(from, name, &source, AT_SYMLINK_NOFOLLOW) != 0) {
    reason = std::string("cannot read staged ") + name;
    return false;
  }
  if (S_ISREG(source.st_mode)) {
    if (::fchmodat(from, name, 0755, 0) != 0 || ::renameat(from, name, to, name) != 0) {
      reason = std::string("cannot install ") + name + ": " + strerror(errno);
      return false;
    }
    return true;
  }
  if (!S_ISDIR(source.st_mode)) {
    reason = std::string("unexpected staged entry ") + name;
    return false;
  }
  struct stat target {};
  if (::fstatat(to, name, &target, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing folder is created; any other stat error, or a failed mkdirat, is a failure.
    if (errno != ENOENT || ::mkdirat(to, name, 0755) != 0) {
      reason = std::string("cannot create folder ") + name;
      return false;
    }
  } else if (!S_ISDIR(target.st_mode)) {
    reason = std::string("target is no real folder: ") + name;
    return false;
  }
  fd_holder sub_from(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  fd_holder sub_to(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub_from.get() < 0 || sub_to.get() < 0) {
    reason = std::string("cannot open folder ") + name;
    return false;
  }
  return move_staged_files(sub_from.get(), sub_to.get(), reason);
}

std::vector<std::string> folder_names(int fd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir later closes it, so a fresh "."
  // descriptor is opened and the caller's fd stays open. If fdopendir fails, that copy is closed
  // here.
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  std::unique_ptr<DIR, dir_closer> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (dirent* d = ::readdir(dir.get())) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  return names;
}

}  // namespace

bool stage_upgrade_archive(const std::string& archive_file, int staging_fd, std::string& reason) {
  std::unique_ptr<archive, archive_closer> a(archive_read_new());
  // Only the RAR 4 and RAR 5 readers are enabled, so other formats fail to open.
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  if (archive_read_open_filename(a.get(), archive_file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    reason = std::string("not an archive: ") + (archive_error_string(a.get()) ? archive_error_string(a.get()) : "?");
    return false;
  }
  std::vector<uint32_t> crcs;
  // The RAR 4 headers are scanned separately from the same file after libarchive has opened it.
  const rar4_scan scan = rar4_file_crcs(archive_file, crcs);
  if (scan == rar4_scan::broken) {
    reason = "bad archive: its headers are cut";
    return false;
  }
  size_t entries = 0;
  uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      const char* error = archive_error_string(a.get());
      reason = std::string("bad archive: ") + (error ? error : "?");
      return false;
    }
    if (++entries > upgrade_entries_most) {
      reason = "archive holds more than 512 entries";
      return false;
    }
    // Entries are matched to file-header CRCs by position, so libarchive listing more entries than
    // the scan found is refused rather than left unchecked.
    if (scan == rar4_scan::read && entries > crcs.size()) {
      reason = "bad archive: more entries than file headers";
      return false;
    }
    const uint32_t* crc = scan == rar4_scan::read ? &crcs[entries - 1] : nullptr;
    if (!stage_entry(a.get(), entry, staging_fd, unpacked, crc, reason)) return false;
  }
  // An archive that opens but lists no entry is refused.
  if (entries == 0) {
    reason = "empty archive";
    return false;
  }
  return true;
}

bool move_staged_files(int staging_fd, int target_fd, std::string& reason) {
  // Stops at the first failing entry; anything already moved stays in the target.
  for (const std::string& name : folder_names(staging_fd))
    if (!move_entry(staging_fd, target_fd, name.c_str(), reason)) return false;
  return true;
}

void remove_tree(int parent_fd, const std::string& name) {
  fd_holder folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() >= 0) {
    for (const std::string& entry : folder_names(folder.get())) {
      // unlinkat with flag 0 fails on a folder, which then gets emptied recursively. Errors are
      // not reported, and removal of the folder itself is simply attempted.
      if (::unlinkat(folder.get(), entry.c_str(), 0) != 0) remove_tree(folder.get(), entry);
    }
  }
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

int install_upgrade_archive(const std::string& archive) {
  // "/tmp/uk.rar" gives "/tmp/". Without any '/', rfind's npos plus 1 wraps to 0 and the folder is
  // empty.
  const std::string folder = archive.substr(0, archive.rfind('/') + 1);
  fd_holder target(platform::open_path(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string staging_path = platform::map_path(folder) + ".upgrade.XXXXXX";
  std::vector<char> name_buffer(staging_path.begin(), staging_path.end());
  name_buffer.push_back('\0');
  if (target.get() < 0 || ::mkdtemp(name_buffer.data()) == nullptr) {
    printf("upgrade failed: no staging folder in %s\n", folder.c_str());
    return -1;
  }
  // mkdtemp has replaced the X's in place; only the last component is kept, so the staging folder
  // is later reached through the target's descriptor.
  const std::string staging_name = std::string(name_buffer.data()).substr(staging_path.rfind('/') + 1);
  std::string reason;
  bool ok = false;
  {
    fd_holder staging(::openat(target.get(), staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat script {};
    if (staging.get() < 0)
      reason = "cannot open the staging folder";
    else if (!stage_upgrade_archive(platform::map_path(archive), staging.get(), reason))
      ;
    else if (::fstatat(staging.get(), "uk.txt", &script, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(script.st_mode))
      reason = "archive without uk.txt";
    else
      ok = move_staged_files(staging.get(), target.get(), reason);
  }
  remove_tree(target.get(), staging_name);
  if (!ok) {
    printf("upgrade failed: %s\n", reason.c_str());
    return -1;
  }
  std::string output;
  // The script runs from its installed place with a 30-minute limit; only exit status 0 counts as
  // success.
  int status = platform::run_argv_output({"sh", folder + "uk.txt"}, output, upgrade_script_limit_ms);
  printf("ret == %d\n", status);
  if (status != 0) {
    printf("upgrade failed: uk.txt exited with %d\n", status);
    return -1;
  }
  return 0;
}
