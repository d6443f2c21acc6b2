// A scripted GB28181 platform on a UDP socket, for driving the device's SIP
// agent in tests: it reads what the device sends and answers or asks as told.
#pragma once

#include <functional>
#include <string>
#include <vector>

// One SIP message as text.
struct sip_text {
  std::string raw;
  std::string source_ip;
  int source_port = 0;

  std::string start_line() const;
  std::string method() const;  // "" for a response
  int status() const;          // 0 for a request
  std::string header(const std::string& name) const;  // the first one; "" when absent
  std::string body() const;
  int cseq() const;
  std::string cseq_method() const;
};

class fake_platform {
 public:
  explicit fake_platform(const char* ip = "127.0.0.1");
  ~fake_platform();
  fake_platform(const fake_platform&) = delete;
  fake_platform& operator=(const fake_platform&) = delete;

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }

  // The next message that matches; unmatched requests other than ACK are
  // answered 200 on the way when auto_answer is set. False at the time limit.
  bool next(const std::function<bool(const sip_text&)>& wanted, sip_text& got, int timeout_ms = 3000);
  bool next_request(const std::string& method, sip_text& got, int timeout_ms = 3000);
  bool next_response(const std::string& cseq_method, sip_text& got, int timeout_ms = 3000);
  // True when nothing matching came within the time.
  bool quiet(const std::function<bool(const sip_text&)>& unwanted, int timeout_ms);

  // To the device's SIP address (learned from its first message) or elsewhere.
  void send(const std::string& text);
  void send_to(const std::string& text, const std::string& ip, int port);

  // A response echoing the request's Via, From, To (tagged), Call-ID and CSeq.
  static std::string response(const sip_text& request, int status, const std::string& extra_headers = "",
                              const std::string& body = "");
  // A request of the platform to the device.
  std::string request(const std::string& method, const std::string& device_user, const std::string& call_id,
                      int cseq, const std::string& extra_headers = "", const std::string& body = "",
                      const std::string& from_user = "34020000002000000001") const;

  bool auto_answer = true;
  std::string device_ip;
  int device_port = 0;
  std::vector<sip_text> received;

 private:
  bool read_one(sip_text& got, int timeout_ms);

  int fd_ = -1;
  std::string ip_;
  int port_ = 0;
};
