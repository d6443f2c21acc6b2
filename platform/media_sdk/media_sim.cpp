// The entry check of every SDK call (injected failures, readiness), the clock,
// the readiness descriptor and the reset of the whole stand-in.
#include "platform/media_sdk/sdk_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace sdk_sim {
namespace {

// An injected failure: the code to return and how many more calls still get it.
struct failure {
  int32_t code;
  int remaining;
};

std::mutex g_failures_mutex;
std::map<std::string, failure> g_failures;
// Lets take_failure skip the mutex on every SDK call while nothing is injected.
std::atomic<bool> g_any_failure{false};

// Uses up one count per call. With fail_call count 2, the second call erases the entry, and
// g_any_failure is cleared once the map is empty.
std::optional<int32_t> take_failure(const char* function) {
  if (!g_any_failure.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  auto it = g_failures.find(function);
  if (it == g_failures.end()) return std::nullopt;
  int32_t code = it->second.code;
  if (--it->second.remaining <= 0) g_failures.erase(it);
  g_any_failure.store(!g_failures.empty(), std::memory_order_release);
  return code;
}

}  // namespace

// The injected failure is checked first, so it is returned even while the system is not ready.
std::optional<int32_t> enter(const char* function, sdk_err_module module, bool needs_sys) {
  if (auto code = take_failure(function)) return code;
  if (needs_sys && !sys_ready()) return sdk_error(module, sdk_err_not_ready);
  return std::nullopt;
}

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void failures_reset() {
  std::lock_guard<std::mutex> lock(g_failures_mutex);
  g_failures.clear();
  g_any_failure.store(false);
}

// Fills Y with 16 and U and V with 128, which is black in limited-range BT.601. Chroma planes
// round up: 1921x1081 gives 961x541.
void yuv_image::resize(uint32_t w, uint32_t h) {
  width = w;
  height = h;
  y.assign(size_t(w) * h, 16);
  u.assign(size_t(chroma_width()) * chroma_height(), 128);
  v.assign(u.size(), 128);
}

// The count starts at 0. Because the descriptor is nonblocking, take on a zero count returns at
// once instead of waiting.
ready_fd::ready_fd() : fd_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}

ready_fd::~ready_fd() {
  if (fd_ >= 0) close(fd_);
}

// Retries only on EINTR. Each post adds one to the count.
void ready_fd::post() {
  uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ready_fd::take() {
  uint64_t value = 0;
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace sdk_sim

namespace media_sim {

// A count of 0 or less injects nothing. A second call for the same function replaces the earlier
// entry.
void fail_call(const std::string& function, int32_t code, int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(sdk_sim::g_failures_mutex);
  sdk_sim::g_failures[function] = {code, count};
  sdk_sim::g_any_failure.store(true, std::memory_order_release);
}

void clear_failures() { sdk_sim::failures_reset(); }

void reset() {
  sdk_sim::stop_control_socket_now();
  sdk_sim::failures_reset();
  sdk_sim::venc_reset();
  sdk_sim::audio_reset();
  sdk_sim::rgn_reset();
  sdk_sim::vpss_reset();
  sdk_sim::vi_reset(true);
  sdk_sim::sys_vb_reset();
}

}  // namespace media_sim

#if defined(__SANITIZE_ADDRESS__)
// libx265 3.5 keeps a few allocations of every encoder it closes; they are
// not ours to free, so sanitized builds do not report them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
