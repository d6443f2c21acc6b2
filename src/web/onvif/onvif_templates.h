// The answers of the ONVIF responder: one envelope around fixed body templates
// whose named placeholders ("%%ip%%") are filled with escaped values, and the
// SOAP 1.2 faults.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

using template_values = std::vector<std::pair<std::string, std::string>>;

// Each "%%name%%" of the template replaced by its value, XML-escaped, in one
// pass (a value is never searched for placeholders); unknown names stay.
std::string fill_template(const std::string& text, const template_values& values);
// Escaped for element text and attribute values; control characters that XML
// cannot carry, U+FFFE, U+FFFF and each byte of broken UTF-8 become '?'.
std::string onvif_escape(const std::string& value);

// "<?xml ...?>\r\n", the envelope opening, the body in SOAP-ENV:Body, the end.
std::string onvif_answer(const std::string& body);
// A SOAP 1.2 fault: code "SOAP-ENV:Sender" or "SOAP-ENV:Receiver", the ONVIF
// subcodes ("ter:InvalidArgVal", "ter:NoProfile") nested in order, a reason.
std::string onvif_fault(const std::string& code, const std::vector<std::string>& subcodes, const std::string& reason);

// Values of the templates.
std::string onvif_serial_number(const std::string& mac);  // the first ':' removed
std::string onvif_time_zone_text(int time_zone);           // 8 -> "CST-8:00:00"
unsigned onvif_audio_samplerate(int group);
bool onvif_stream_enabled(int stream);  // encoder and RTSP on

// Bodies (without SOAP-ENV:Body). host is the connection's local address.
std::string body_get_capabilities(const std::string& host);
std::string body_get_device_information(const std::string& mac);
std::string body_get_network_protocols();
std::string body_get_hostname();
std::string body_get_network_interfaces(const std::string& host, const std::string& mac);
std::string body_get_system_date_and_time(std::time_t now, int time_zone);
std::string body_set_system_date_and_time();
std::string body_get_services(const std::string& host);
std::string body_get_scopes();
std::string body_system_reboot();
std::string body_get_dns();
std::string body_get_profiles();
std::string body_get_profile(int stream);
std::string body_get_stream_uri(const std::string& uri);
std::string body_get_audio_encoder_configuration_options();
std::string body_get_video_encoder_configuration_options();
std::string body_get_audio_encoder_configurations();
std::string body_get_video_encoder_configurations();
std::string body_get_audio_encoder_configuration();
std::string body_get_video_encoder_configuration(int stream);
std::string body_get_audio_source_configurations();
std::string body_get_video_source_configurations();
std::string body_get_video_source_configuration();
std::string body_get_video_sources();
std::string body_get_osd_options();
std::string body_get_move_options();
