// Where a request comes from, as the browser tells it. A logged-in browser
// sends the cached login with any request a foreign page makes it send (a
// form, an <img>), so a request that changes the device must come from the
// device's own pages or from no browser page at all.
#pragma once

#include <string>

// The paths that change the device or start a command: "/set_*", "/reboot",
// "/reset" and "/debug" (uploads and the ONVIF actions are told apart elsewhere).
bool path_changes_device(const std::string& path);

// Whether a browser's request must name its source. A foreign page can make a
// browser navigate with neither Origin nor Referer ("noreferrer" links); ONVIF
// clients may call themselves Mozilla and send neither, and their SOAP is POST
// only, which browsers always send with an Origin.
enum class browser_source { required, optional };

// False when the header block shows a foreign page: Sec-Fetch-Site
// "cross-site" or "same-site"; an Origin that is not "http://" + Host ("null"
// counts as foreign); without Origin, a Referer of another origin; or, where a
// source is required, a browser (User-Agent with "Mozilla/") that sends neither
// Origin nor Referer. Scripts, players and NVRs pass with none of these fields.
bool request_from_own_origin(const std::string& header_block,
                             browser_source rule = browser_source::required);
