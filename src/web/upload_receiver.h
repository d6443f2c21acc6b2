// The web server's upload receiver and the "/up_progress" route. The receiver
// answers an authorised multipart upload with 10240 dots while its body
// arrives, then hands the "upgrade" part to the upload writer.
#pragma once

#include "web/http_connection.h"
#include "web/http_service.h"

#include <cstdint>
#include <string>

// Called on every arrival of an upload's bytes (dispatcher thread).
void receive_upload(http_connection& connection);

// Cuts the part out of the complete request, chooses its target and starts
// the writer; false when the upload is refused.
bool save_upload(http_connection& connection);

// "/up_progress?id=...": the session's progress text.
bool handle_up_progress(const std::string& path, param_list params, http_reply& reply, const std::string& user,
                        const std::string& password, uint64_t connection_id, int32_t local_port,
                        uint32_t local_address);
