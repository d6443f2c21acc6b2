/*
 * Serves ONVIF SOAP calls on a fixed set of paths: each route hands the request to handle, which
 * parses it, gates the two device-changing actions on authentication, and asks answer for an
 * outcome. An outcome is a 200 body returned through reply, a fault sent at once on the connection
 * with its own HTTP status, or a Digest challenge sent the same way. The HTTP-authenticated user,
 * the WS-Security token nonces and the shared Digest nonces together decide access. A reboot
 * request is only recorded in answer and carried out after the reply has been filled in.
 */
#include "web/onvif/onvif_service.h"

#include "core/config.h"
#include "device/netif_address.h"
#include "device/reboot.h"
#include "platform/platform.h"
#include "web/onvif/onvif_templates.h"

#include <cstdio>
#include <ctime>
#include <vector>

const char* const onvif_service::content_type = "application/soap+xml; charset=utf-8";

namespace {

const char* const onvif_paths[] = {"/onvif/services", "/onvif/device_service", "/onvif/Media", "/onvif/imaging",
                                   "/onvif/events",   "/onvif/ptz",            "/onvif/DeviceIO"};

}  // namespace

// Logs the command line before running it and returns run_argv's result. Any nonzero value makes
// answer send a 500 fault.
int onvif_set_system_date(const onvif_date& date) {
  std::vector<std::string> argv = {"date", "-u", "-s", onvif_date_argument(date)};
  printf("%s\n", platform::argv_journal_line(argv).c_str());
  return platform::run_argv(argv);
}

// What one request gets: a body, or a fault with its HTTP status, or the
// Digest challenge.
struct onvif_service::outcome {
  const char* status = nullptr;  // null: 200 with the answer
  std::string text;
  bool challenge = false;

  // The body is wrapped by onvif_answer here, so callers pass only the action's inner content.
  static outcome ok(const std::string& body) { return {nullptr, onvif_answer(body), false}; }
  static outcome fault(const char* status, const char* code, const std::vector<std::string>& subcodes,
                       const std::string& reason) {
    return {status, onvif_fault(code, subcodes, reason), false};
  }
};

namespace {

const char* const bad_request = "400 Bad Request";
const char* const server_error = "500 Internal Server Error";

// These are the only two actions that change the device, and only they need authentication.
bool protected_action(const std::string& action) {
  return action == "SystemReboot" || action == "SetSystemDateAndTime";
}

}  // namespace

// For 2030-01-02 03:04:05 this gives "2030.01.02-03:04:05".
std::string onvif_date_argument(const onvif_date& d) {
  char text[64];
  snprintf(text, sizeof text, "%04d.%02d.%02d-%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
  return text;
}

onvif_service::onvif_service(tcp_service& server, digest_nonces& nonces)
    : server_(server), digest_nonces_(nonces), set_date_(&onvif_set_system_date), reboot_(&reboot_system_slow) {}

void onvif_service::register_routes(http_service& routes) {
  // Each path is given the same handler, so the action name alone picks the answer, whichever
  // service path was used.
  for (const char* path : onvif_paths)
    routes.add_route(
        path,
        [this](const std::string& p, param_list params, http_reply& reply, const std::string& user, const std::string&,
               uint64_t id, int32_t, uint32_t address) { return handle(p, params, reply, user, id, address); },
        route_kind::onvif);
}

bool onvif_service::handle(const std::string& path, const param_list& params, http_reply& reply,
                           const std::string& user, uint64_t id, uint32_t address) {
  std::string xml;
  onvif_request request;
  outcome result;
  bool reboot = false;
  if (!get_param(params, "xml", xml) || !request.parse(xml)) {
    printf("onvif %s: not a SOAP request\n", path.c_str());
    result = outcome::fault(bad_request, "SOAP-ENV:Sender", {"ter:WellFormed"}, "Not a well-formed SOAP request");
  } else if (protected_action(request.action_name()) && !authorised(request, user, result)) {
    printf("onvif %s: %s refused\n", path.c_str(), request.action_name().c_str());
  } else if (protected_action(request.action_name()) && refuse_foreign_page_ &&
             refuse_foreign_page_(id, request.action_name())) {
    reply.first = octet_reply;
    return true;
  } else {
    // The route's address is formatted as dotted text and used as the host in the URLs of the
    // answers.
    result = answer(request, format_ipv4(address), reboot);
  }
  if (result.challenge) {
    // Each challenge issues a fresh nonce from the shared Digest nonce table and is written
    // straight to the connection.
    std::string challenge = unauthorized_reply(digest_nonces_.issue(), false);
    server_.send_pieces(static_cast<uint32_t>(id), challenge.data(), challenge.size());
    reply.first = octet_reply;
    return true;
  }
  if (result.status) {
    send_status(id, result.status, result.text);
    reply.first = octet_reply;
    return true;
  }
  reply.first = content_type;
  reply.second = result.text;
  // The answer leaves when the handler returns; the delayed reboot lets it go out.
  if (reboot) reboot_();
  return true;
}

bool onvif_service::authorised(const onvif_request& request, const std::string& user, outcome& refusal) {
  // A user already authenticated by HTTP needs no UsernameToken.
  if (!user.empty()) return true;
  switch (check_username_token(request, token_nonces_, std::time(nullptr))) {
    case token_verdict::passed: return true;
    case token_verdict::refused:
      refusal = outcome::fault(bad_request, "SOAP-ENV:Sender", {"ter:NotAuthorized"}, "Sender not Authorized");
      return false;
    case token_verdict::absent: break;
  }
  // Falling through means no token was present, so the caller answers with a Digest challenge
  // rather than a fault.
  refusal = outcome{};
  refusal.challenge = true;
  return false;
}

void onvif_service::send_status(uint64_t id, const char* status, const std::string& body) {
  // The header gives the body's exact length and keeps the connection open; the header and body go
  // out as two pieces of a single send.
  std::string header = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: " + content_type + "\r\nConnection: keep-alive\r\n\r\n";
  server_.send_pieces(static_cast<uint32_t>(id), header.data(), header.size(), body.data(), body.size());
}

onvif_service::outcome onvif_service::answer(const onvif_request& request, const std::string& host, bool& reboot) {
  const std::string& action = request.action_name();
  std::string mac = config.mac.str();
  auto no_profile = [] {
    return outcome::fault(bad_request, "SOAP-ENV:Sender", {"ter:InvalidArgVal", "ter:NoProfile"},
                          "The requested profile token does not exist");
  };
  // Device service
  if (action == "GetCapabilities") return outcome::ok(body_get_capabilities(host));
  if (action == "GetDeviceInformation") return outcome::ok(body_get_device_information(mac));
  if (action == "GetNetworkProtocols") return outcome::ok(body_get_network_protocols());
  if (action == "GetHostname") return outcome::ok(body_get_hostname());
  if (action == "GetNetworkInterfaces") return outcome::ok(body_get_network_interfaces(host, mac));
  if (action == "GetSystemDateAndTime")
    return outcome::ok(body_get_system_date_and_time(std::time(nullptr), config.time_zone));
  if (action == "SetSystemDateAndTime") {
    onvif_date date;
    date_request kind = read_date_request(request, date);
    if (kind == date_request::invalid)
      return outcome::fault(bad_request, "SOAP-ENV:Sender", {"ter:InvalidArgVal", "ter:InvalidDateTime"},
                            "An invalid date or time was specified");
    // NTP needs no change here, so only a valid Manual date runs the setter.
    if (kind == date_request::manual && set_date_(date) != 0)
      return outcome::fault(server_error, "SOAP-ENV:Receiver", {"ter:Action"}, "The date could not be set");
    return outcome::ok(body_set_system_date_and_time());
  }
  if (action == "GetServices") return outcome::ok(body_get_services(host));
  if (action == "GetScopes") return outcome::ok(body_get_scopes());
  if (action == "SystemReboot") {
    // Only the flag is set here; handle calls reboot_ after the answer is in reply.
    reboot = true;
    return outcome::ok(body_system_reboot());
  }
  if (action == "GetDNS") return outcome::ok(body_get_dns());
  // Media service
  if (action == "GetProfiles") return outcome::ok(body_get_profiles());
  if (action == "GetProfile") {
    // The token must be "XProfile" plus 0 to 15 and name an enabled stream; otherwise the
    // NoProfile fault is sent.
    int stream = onvif_stream_token(request.argument("ProfileToken"), "XProfile");
    return stream >= 0 && onvif_stream_enabled(stream) ? outcome::ok(body_get_profile(stream)) : no_profile();
  }
  if (action == "GetStreamUri") {
    int stream = onvif_stream_token(request.argument("ProfileToken"), "XProfile");
    if (stream < 0 || !onvif_stream_enabled(stream)) return no_profile();
    // Even and odd stream indices map to the two streams of one group. For example, XProfile5 uses
    // group 2, stream 1.
    return outcome::ok(body_get_stream_uri("rtsp://" + host + config.group[stream / 2].stream[stream % 2].rtsp_uri.str()));
  }
  if (action == "GetAudioEncoderConfigurationOptions") return outcome::ok(body_get_audio_encoder_configuration_options());
  if (action == "GetVideoEncoderConfigurationOptions") return outcome::ok(body_get_video_encoder_configuration_options());
  if (action == "GetAudioEncoderConfigurations") return outcome::ok(body_get_audio_encoder_configurations());
  if (action == "GetVideoEncoderConfigurations") return outcome::ok(body_get_video_encoder_configurations());
  if (action == "GetAudioEncoderConfiguration") return outcome::ok(body_get_audio_encoder_configuration());
  if (action == "GetVideoEncoderConfiguration") {
    // Only the token's form is checked here; whether the stream is enabled is not consulted.
    int stream = onvif_stream_token(request.argument("ConfigurationToken"), "XVEncoderToken");
    if (stream < 0)
      return outcome::fault(bad_request, "SOAP-ENV:Sender", {"ter:InvalidArgVal", "ter:NoConfig"},
                            "The requested configuration does not exist");
    return outcome::ok(body_get_video_encoder_configuration(stream));
  }
  if (action == "GetAudioSourceConfigurations") return outcome::ok(body_get_audio_source_configurations());
  if (action == "GetVideoSourceConfigurations") return outcome::ok(body_get_video_source_configurations());
  if (action == "GetVideoSourceConfiguration") return outcome::ok(body_get_video_source_configuration());
  if (action == "GetVideoSources") return outcome::ok(body_get_video_sources());
  if (action == "GetOSDOptions") return outcome::ok(body_get_osd_options());
  // Imaging
  if (action == "GetMoveOptions") return outcome::ok(body_get_move_options());
  // Any action not matched above, including ones in other services, ends here with a 500
  // ActionNotSupported fault.
  printf("onvif: action %s not supported\n", action.c_str());
  return outcome::fault(server_error, "SOAP-ENV:Receiver", {"ter:ActionNotSupported"},
                        "Optional Action Not Implemented");
}
