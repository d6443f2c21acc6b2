// The ONVIF responder: answers the SOAP requests on the ONVIF paths from the
// templates, the settings, the clock and the connection's address. Every path
// answers every action the device knows, chosen by the Body's first child.
// SystemReboot and SetSystemDateAndTime need the web login (a UsernameToken
// or the request's own Authorization header) and must not come from a foreign
// page. Runs on the web server's dispatcher thread.
#pragma once

#include "core/tcp_service.h"
#include "web/http_login.h"
#include "web/http_service.h"
#include "web/onvif/onvif_request.h"

#include <cstdint>
#include <functional>
#include <string>

class onvif_service {
 public:
  // Sets the clock to the UTC date; the exit status of the date command.
  using date_setter = std::function<int(const onvif_date&)>;
  using reboot_action = std::function<void()>;
  // Refuses (and answers) a request of the connection that a foreign page sent; true when refused.
  using foreign_page_check = std::function<bool(uint64_t id, const std::string& action)>;

  onvif_service(tcp_service& server, digest_nonces& nonces);

  // Enters the ONVIF paths, "/onvif/DeviceIO" among them.
  void register_routes(http_service& routes);

  // The http_handler of every ONVIF path. user is the user whose
  // Authorization header of this request was verified, "" when none.
  bool handle(const std::string& path, const param_list& params, http_reply& reply, const std::string& user,
              uint64_t id, uint32_t address);

  void set_date_setter(date_setter setter) { set_date_ = std::move(setter); }
  void set_reboot_action(reboot_action action) { reboot_ = std::move(action); }
  void set_foreign_page_check(foreign_page_check check) { refuse_foreign_page_ = std::move(check); }

  static const char* const content_type;

 private:
  struct outcome;
  outcome answer(const onvif_request& request, const std::string& host, bool& reboot);
  bool authorised(const onvif_request& request, const std::string& user, outcome& refusal);
  void send_status(uint64_t id, const char* status, const std::string& body);

  tcp_service& server_;
  digest_nonces& digest_nonces_;
  wsse_nonces token_nonces_;
  date_setter set_date_;
  reboot_action reboot_;
  foreign_page_check refuse_foreign_page_;
};

// Sets the system clock (not the real-time clock) with "date -u -s" through
// the argv runner; its exit status.
int onvif_set_system_date(const onvif_date& date);
// The date command line's arguments: "date", "-u", "-s", "YYYY.MM.DD-hh:mm:ss".
std::string onvif_date_argument(const onvif_date& date);
