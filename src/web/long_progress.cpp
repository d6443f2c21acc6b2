/*
 * Stores an upload at its target in the background and then finishes it: it either installs an
 * upgrade archive or converts a PNG logo. start() runs under lock_ and hands the upload's bytes to
 * one thread. That thread runs write_file, which calls store_file (write to ".part", fsync,
 * rename, fsync the folder) and then finish. Progress goes to the session as 50 when the upload is
 * accepted, 50..99 while writing, 99 while finishing, and finally 100 or -1. running_ is cleared
 * before the final result is posted, except after a successful upgrade, where it stays set while
 * the reboot runs.
 */
#include "web/long_progress.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "device/reboot.h"
#include "media/osd_bmp.h"
#include "platform/platform.h"
#include "web/progress_registry.h"
#include "web/upgrade_archive.h"
#include "web/upload_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace {

constexpr size_t write_chunk = 10240;
constexpr size_t converted_logo_largest = 16u << 20;
constexpr int png2bmp_limit_ms = 30000;
const char* const png2bmp_program = "/tmp/png2bmp";
const std::string upgrade_archive = "/tmp/uk.rar";

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_settings_file(const std::string& target) {
  std::string dir;
  get_enc_dir(dir);
  return target == dir + "enc.ini" || target == dir + "enc_persistent.ini";
}

// Progress is the share written after each chunk. For 25000 bytes the chunks end at 10240, 20480
// and 25000, which reports 40, 81 and 100. The product is taken in 64 bits so large files do not
// overflow. A zero length writes nothing, reports nothing and succeeds.
bool write_chunks(int fd, const uint8_t* data, size_t length, const std::function<void(uint32_t)>& progress) {
  size_t written = 0;
  while (written < length) {
    size_t step = length - written < write_chunk ? length - written : write_chunk;
    ssize_t n = ::write(fd, data + written, step);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, which keeps the loop from spinning forever.
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
    if (progress) progress(static_cast<uint32_t>(uint64_t{written} * 100 / length));
  }
  return true;
}

// Flushes the directory entry so the rename itself reaches disk. "/enc/a.bmp" syncs "/enc/", and a
// bare name syncs ".".
void sync_folder(const std::string& real_path) {
  std::string folder = real_path.substr(0, real_path.rfind('/') + 1);
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool read_small_file(const std::string& path, std::string& contents) {
  contents.clear();
  int fd = platform::open_path(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[65536];
  ssize_t n = 0;
  // The size is checked before each append, so reading stops once the contents pass
  // converted_logo_largest. In that case n is still positive, and the function returns false.
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && contents.size() <= converted_logo_largest)
    contents.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return n == 0 && contents.size() <= converted_logo_largest;
}

}  // namespace

bool store_file(const std::string& target, const uint8_t* data, size_t length,
                const std::function<void(uint32_t)>& progress) {
  const std::string real = platform::map_path(target);
  const std::string part = real + ".part";
  // The settings files are created readable by the owner only.
  const unsigned mode = is_settings_file(target) ? 0600 : 0644;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    printf("open file(%s) fail\n", target.c_str());
    return false;
  }
  bool ok = write_chunks(fd, data, length, progress) && ::fsync(fd) == 0;
  // A failed close also fails the store, even when every write succeeded.
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    std::unique_lock<std::recursive_mutex> hold(config_mutex(), std::defer_lock);
    // Only the settings files are renamed while holding config_mutex. Any other target takes no
    // lock.
    if (is_settings_file(target)) hold.lock();
    ok = ::rename(part.c_str(), real.c_str()) == 0;
  }
  if (!ok) {
    printf("write file(%s) fail\n", target.c_str());
    ::unlink(part.c_str());
    return false;
  }
  sync_folder(real);
  return true;
}

bool convert_png_logo(const std::string& png) {
  // Swaps the last ".png" for ".bmp" and keeps whatever follows it: "/tmp/logo1.png" becomes
  // "/tmp/logo1.bmp".
  std::string bmp = png.substr(0, png.rfind(".png")) + ".bmp" + png.substr(png.rfind(".png") + 4);
  std::string output;
  platform::allow_exec_program("png2bmp");  // the PC stand-in of the image's converter
  // The converter must exit with 0 and print "success". Anything else counts as failure, and so
  // does exceeding png2bmp_limit_ms.
  int status = platform::run_argv_output({png2bmp_program, png, bmp}, output, png2bmp_limit_ms);
  if (status != 0 || output.find("success") == std::string::npos) {
    printf("png2bmp failed (%d)\n", status);
    return false;
  }
  int32_t width = 0, height = 0;
  // The BMP is only read for its size here. A picture whose width times height (computed in 64
  // bits) exceeds logo_largest_pixels is refused.
  if (read_file_buffer(nullptr, width, height, bmp) != 0 || int64_t{width} * height > logo_largest_pixels) {
    printf("converted logo refused: %d x %d\n", width, height);
    return false;
  }
  std::string contents;
  std::string enc_dir;
  get_enc_dir(enc_dir);
  std::string target = enc_dir + bmp.substr(bmp.rfind('/') + 1);
  if (!read_small_file(bmp, contents) ||
      !store_file(target, reinterpret_cast<const uint8_t*>(contents.data()), contents.size()))
    return false;
  ::unlink(platform::map_path(bmp).c_str());
  return true;
}

// Rebooting defaults to reboot_system, and set_reboot can replace it.
long_progress::long_progress() : reboot_(&reboot_system) {}

long_progress::~long_progress() { wait(); }

bool long_progress::start(const std::string& session, const std::string& target, upload_bytes bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  // A busy writer refuses the upload at once, without waiting.
  if (running_.load()) {
    printf("upload writer busy, session %s dropped\n", session.c_str());
    set_progress(session, -1);
    return false;
  }
  if (thread_.joinable()) thread_.join();  // it has ended: immediate
  target_ = target;
  session_ = session;
  // running_ is set under lock_ before the thread exists, so a second start can never launch a
  // second writer.
  running_ = true;
  set_progress(session, 50);
  try {
    // The bytes move into the lambda without a copy. The lambda is mutable so write_file can
    // release them.
    thread_ = std::thread([this, session, target, moved = std::move(bytes)]() mutable {
      write_file(session, target, moved);
    });
  } catch (const std::system_error&) {
    puts("upload writer cannot start");
    running_ = false;
    set_progress(session, -1);
    return false;
  }
  return true;
}

void long_progress::wait() {
  std::lock_guard<std::mutex> hold(lock_);
  if (thread_.joinable()) thread_.join();
}

void long_progress::write_file(const std::string& session, const std::string& target, upload_bytes& bytes) {
  set_thread_name("long_progress.write_file");
  bool stored = store_file(target, bytes.data(), bytes.length, [&session](uint32_t share) {
    // Shares 100 and 101 would map to 100, so they are skipped. That keeps 100 for after finish.
    // Every other share maps into 50..99.
    if (share / 2 != 50) set_progress(session, 50 + static_cast<int32_t>(share / 2));
  });
  bytes = upload_bytes();  // the body's memory goes back before anything is installed
  int32_t result = stored ? finish(session, target) : -1;
  unregister_thread(0);
  if (result == 100 && target == upgrade_archive) {
    set_progress(session, result);
    if (reboot_) reboot_();  // uploads until then are refused as busy
    running_ = false;
    return;
  }
  // Free before the result shows, so an upload that follows it finds the writer idle.
  running_ = false;
  set_progress(session, result);
}

// Stored: an archive is installed, a PNG converted; 100 or -1.
int32_t long_progress::finish(const std::string& session, const std::string& target) {
  // Flushes all file systems before installing or converting.
  platform::run_command("sync");
  if (target == upgrade_archive) {
    set_progress(session, 99);
    return install_upgrade_archive(target) == 0 ? 100 : -1;
  }
  if (ends_with(target, ".png")) {
    set_progress(session, 99);
    return convert_png_logo(target) ? 100 : -1;
  }
  return 100;
}

long_progress& upload_writer() {
  // Built on first use. At exit its destructor waits for a writer that is still running.
  static long_progress writer;
  return writer;
}

void start_upload_task(const std::string& session, const std::string& target, upload_bytes bytes) {
  upload_writer().start(session, target, std::move(bytes));
}
