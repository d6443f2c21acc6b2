// The upload writer: one thread at a time ("long_progress.write_file") stores
// an upload's part at its target and then installs an upgrade archive or
// converts a PNG logo, reporting through the progress registry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// An upload's bytes: the whole request, moved out of the connection, and where
// the part lies in it, so the body is never copied.
struct upload_bytes {
  std::string request;
  size_t begin = 0;
  size_t length = 0;
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(request.data()) + begin; }
};

class long_progress {
 public:
  long_progress();
  ~long_progress();
  long_progress(const long_progress&) = delete;
  long_progress& operator=(const long_progress&) = delete;

  // Starts the writer for one upload. Never waits: while the previous writer
  // runs, the session gets -1 at once and false is returned.
  bool start(const std::string& session, const std::string& target, upload_bytes bytes);
  bool busy() const { return running_.load(); }
  // Joins the writer (start-up of a test, shutdown).
  void wait();

  // What an installed upgrade calls last (reboot_system).
  void set_reboot(std::function<void()> reboot) { reboot_ = std::move(reboot); }

 private:
  void write_file(const std::string& session, const std::string& target, upload_bytes& bytes);
  int32_t finish(const std::string& session, const std::string& target);

  std::mutex lock_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::string target_;
  std::string session_;
  std::function<void()> reboot_;
};

// The process's one writer.
long_progress& upload_writer();
void start_upload_task(const std::string& session, const std::string& target, upload_bytes bytes);

// Stores bytes at a system path as a whole or not at all: "TARGET.part"
// written with every write checked, flushed to disk, then renamed over the
// target (under config_mutex() for the settings files). `progress` gets the
// share written, 0..100, after each 10240-byte chunk.
bool store_file(const std::string& target, const uint8_t* data, size_t length,
                const std::function<void(uint32_t)>& progress = nullptr);

// "/tmp/logoN.png" -> "/enc/logoN.bmp" through the converter; false with the
// reason printed when it fails or the picture is too large.
bool convert_png_logo(const std::string& png);
