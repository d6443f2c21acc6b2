/*
 * Implements the scripted platform. read_one pulls one UDP datagram into a sip_text, records it in
 * received and learns the device's address from the first request. next loops over read_one until
 * a predicate matches or one overall deadline passes, auto-answering other requests on the way.
 * sip_text re-parses raw on every accessor call. response and request build messages as plain
 * strings for send or send_to. request addresses device_ip and device_port, so it is meaningful
 * only after the device has sent a request.
 */
#include "fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

// Strips trailing CR and LF characters; a value made only of them becomes empty.
std::string line_end_trimmed(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// A Via branch with the standard magic-cookie prefix and a random number, from a generator seeded
// once per process.
std::string random_branch() {
  static std::mt19937 random(std::random_device {}());
  return "z9hG4bK" + std::to_string(random());
}

}  // namespace

std::string sip_text::start_line() const { return raw.substr(0, raw.find("\r\n")); }

std::string sip_text::method() const {
  std::string line = start_line();
  // A start line beginning with SIP/2.0 and a space is a response and gives an empty method;
  // otherwise the method is the line's first word.
  return line.rfind("SIP/2.0 ", 0) == 0 ? "" : line.substr(0, line.find(' '));
}

int sip_text::status() const {
  std::string line = start_line();
  // atoi skips the 8 characters of "SIP/2.0 ": "SIP/2.0 200 OK" gives 200.
  return line.rfind("SIP/2.0 ", 0) == 0 ? atoi(line.c_str() + 8) : 0;
}

std::string sip_text::header(const std::string& name) const {
  // Scans header lines from the end of the start line up to the blank line. With no blank line the
  // whole text is scanned.
  size_t head_end = raw.find("\r\n\r\n");
  size_t at = raw.find("\r\n");
  while (at != std::string::npos && at < head_end) {
    size_t next = raw.find("\r\n", at + 2);
    std::string line = raw.substr(at + 2, next - at - 2);
    size_t colon = line.find(':');
    // Matches only when the colon sits right after the name, ignoring case: Via matches "via: x"
    // but not "Via-X: x" or "Via : x".
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      // Leading spaces of the value are dropped, and the first matching line wins.
      size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = next;
  }
  return "";
}

std::string sip_text::body() const {
  size_t head_end = raw.find("\r\n\r\n");
  return head_end == std::string::npos ? "" : raw.substr(head_end + 4);
}

int sip_text::cseq() const { return atoi(header("CSeq").c_str()); }

std::string sip_text::cseq_method() const {
  std::string value = header("CSeq");
  // The method is the text after CSeq's first space: "2 BYE" gives "BYE". Without a space, npos +
  // 1 wraps to 0 and the whole value comes back.
  return line_end_trimmed(value.substr(value.find(' ') + 1));
}

fake_platform::fake_platform(const char* ip) : ip_(ip) {
  // Binding with port 0 takes an ephemeral port, which getsockname reads back into port_.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &local.sin_addr);
  socklen_t length = sizeof local;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
}

fake_platform::~fake_platform() { ::close(fd_); }

bool fake_platform::read_one(sip_text& got, int timeout_ms) {
  pollfd watched = {fd_, POLLIN, 0};
  // Returns false on timeout or poll error, leaving got untouched.
  if (::poll(&watched, 1, timeout_ms) <= 0) return false;
  char buffer[65536];
  sockaddr_in from {};
  socklen_t length = sizeof from;
  ssize_t size = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (size <= 0) return false;
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
  got = sip_text();
  got.raw.assign(buffer, static_cast<size_t>(size));
  got.source_ip = address;
  got.source_port = ntohs(from.sin_port);
  // Only the first request sets the device address; responses never do.
  if (device_port == 0 && !got.method().empty()) {
    device_ip = got.source_ip;
    device_port = got.source_port;
  }
  received.push_back(got);
  return true;
}

bool fake_platform::next(const std::function<bool(const sip_text&)>& wanted, sip_text& got, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The time left is recomputed each turn, so skipped messages use up one overall limit. On
    // failure got keeps the last message read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_one(got, static_cast<int>(left.count()))) return false;
    if (wanted(got)) return true;
    // Non-matching requests other than ACK get a 200 sent back to their source address. Responses
    // and ACKs are simply skipped.
    if (auto_answer && !got.method().empty() && got.method() != "ACK") {
      send_to(response(got, 200), got.source_ip, got.source_port);
    }
  }
}

bool fake_platform::next_request(const std::string& method, sip_text& got, int timeout_ms) {
  return next([&](const sip_text& m) { return m.method() == method; }, got, timeout_ms);
}

bool fake_platform::next_response(const std::string& cseq_method, sip_text& got, int timeout_ms) {
  return next([&](const sip_text& m) { return m.status() != 0 && m.cseq_method() == cseq_method; }, got,
              timeout_ms);
}

bool fake_platform::quiet(const std::function<bool(const sip_text&)>& unwanted, int timeout_ms) {
  sip_text got;
  // True only when next times out without a match.
  return !next(unwanted, got, timeout_ms);
}

void fake_platform::send(const std::string& text) { send_to(text, device_ip, device_port); }

void fake_platform::send_to(const std::string& text, const std::string& ip, int port) {
  sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &peer.sin_addr);
  ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
}

std::string fake_platform::response(const sip_text& request, int status, const std::string& extra_headers,
                                    const std::string& body) {
  std::string to = request.header("To");
  // The tag is added only when To lacks one, so a tagged To is echoed unchanged.
  if (to.find(";tag=") == std::string::npos) to += ";tag=platform1";
  std::string text = "SIP/2.0 " + std::to_string(status) + " Answer\r\n" + "Via: " + request.header("Via") + "\r\n" +
                     "From: " + request.header("From") + "\r\n" + "To: " + to + "\r\n" +
                     "Call-ID: " + request.header("Call-ID") + "\r\n" + "CSeq: " + request.header("CSeq") + "\r\n" +
                     extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

std::string fake_platform::request(const std::string& method, const std::string& device_user,
                                   const std::string& call_id, int cseq, const std::string& extra_headers,
                                   const std::string& body, const std::string& from_user) const {
  // Addressed to the learned device_ip and device_port. Before the device has sent a request these
  // are empty and 0.
  std::string uri = "sip:" + device_user + "@" + device_ip + ":" + std::to_string(device_port);
  // The From tag is pf followed by call_id, so requests of one call share a tag, and each request
  // gets a fresh branch.
  return method + " " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + ip_ + ":" + std::to_string(port_) +
         ";rport;branch=" + random_branch() + "\r\n" + "From: <sip:" + from_user + "@" + ip_ + ":" +
         std::to_string(port_) + ">;tag=pf" + call_id + "\r\n" + "To: <" + uri + ">\r\n" + "Call-ID: " + call_id +
         "\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" + "Max-Forwards: 70\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
