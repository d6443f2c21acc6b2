// A 64 MiB multipart upload on loopback to the web server with its upload
// receiver, while another client asks a cheap logged-in route in a loop.
// Prints the server's peak RSS above idle, the upload throughput and the
// longest wait of the other client. The uploading client streams its body
// from one small block, so the figures are the server's own.
#include "bench_sandbox.h"
#include "core/config.h"
#include "platform/platform.h"
#include "web/long_progress.h"
#include "web/progress_registry.h"
#include "web/upload_receiver.h"
#include "web/web_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

const std::string auth = "Authorization: Basic dm9tdXQ6dm9tdXQ=\r\n";  // vomut:vomut, the default

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  return 0;
}

bool send_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Sends the upload and reads its reply; the body is generated block by block.
size_t upload(int port, size_t file_bytes) {
  const std::string boundary = "----benchboundary7MA4YWxkTrZu0gW";
  const std::string head_part = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"load\"\r\n"
                                "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail_part = "\r\n--" + boundary + "--\r\n";
  const size_t content_length = head_part.size() + file_bytes + tail_part.size();
  std::string header = "POST /upload?id=bench HTTP/1.1\r\nHost: device\r\n" + auth +
                       "Content-Type: multipart/form-data; boundary=" + boundary +
                       "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
  int fd = connect_loopback(port);
  std::atomic<size_t> replied{0};
  std::thread reader([fd, &replied] {
    char buffer[16384];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) replied += static_cast<size_t>(n);
  });
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  bool ok = send_all(fd, header.data(), header.size()) && send_all(fd, head_part.data(), head_part.size());
  for (size_t sent = 0; ok && sent < file_bytes; sent += block.size())
    ok = send_all(fd, block.data(), std::min(block.size(), file_bytes - sent));
  ok = ok && send_all(fd, tail_part.data(), tail_part.size());
  // The reply ends with the last of its 10240 dots.
  auto deadline = steady::now() + std::chrono::seconds(60);
  while (ok && replied < 10240 + 90 && steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  shutdown(fd, SHUT_RDWR);
  reader.join();
  close(fd);
  return replied;
}

// One GET of a logged-in route, answered in full; its duration in ms.
double ask_once(int port) {
  auto start = steady::now();
  int fd = connect_loopback(port);
  std::string request = "GET /up_progress?id=bench HTTP/1.1\r\nHost: device\r\n" + auth + "\r\n";
  send_all(fd, request.data(), request.size());
  char buffer[4096];
  std::string reply;
  ssize_t n;
  while (reply.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
    reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

}  // namespace

int main() {
  if (!start_bench_sandbox("encoderd-upload-bench")) return 1;
  web_manager_options options;
  options.web_root = platform::sandbox_root();
  web_manager server(options);
  server.set_upload_receiver(&receive_upload);
  if (server.start(0, 0) != 0) return 1;
  const int port = server.server().port(0);
  freopen("/dev/null", "w", stdout);  // the server's per-request lines

  const size_t file_bytes = (64u << 20) - 1024;  // the request stays within the 64 MiB cap
  double baseline = 0;
  for (auto until = steady::now() + std::chrono::seconds(1); steady::now() < until;) {
    baseline = std::max(baseline, ask_once(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const long idle = rss_kib();
  std::atomic<bool> done{false};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  double longest = 0;
  int asked = 0;
  std::thread asker([&] {
    while (!done) {
      longest = std::max(longest, ask_once(port));
      ++asked;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = steady::now();
  size_t replied = upload(port, file_bytes);
  double seconds = std::chrono::duration<double>(steady::now() - start).count();
  upload_writer().wait();
  done = true;
  sampler.join();
  asker.join();
  int32_t progress = get_progress("bench");
  std::string stored = platform::map_path("/enc/load");
  struct stat st {};
  ::stat(stored.c_str(), &st);
  fprintf(stderr, "upload of %zu bytes: reply %zu bytes, progress %d, stored %lld bytes\n", file_bytes, replied,
          progress, static_cast<long long>(st.st_size));
  fprintf(stderr, "peak RSS above idle: %.1f MiB (idle %.1f MiB)\n", (peak - idle) / 1024.0, idle / 1024.0);
  fprintf(stderr, "throughput: %.0f MiB/s (%.2f s until the last dot)\n", file_bytes / 1048576.0 / seconds, seconds);
  fprintf(stderr, "longest wait of another logged-in request: %.1f ms over %d requests (%.1f ms without an upload)\n",
          longest, asked, baseline);
  std::error_code ignored;
  std::filesystem::remove_all(platform::sandbox_root(), ignored);
  return progress == 100 && st.st_size == off_t(file_bytes) ? 0 : 1;
}
