// Connects the layers at start-up: each lower layer reaches the one above only
// through the receivers installed here.
#pragma once

// Device probes for the settings' defaults, the media layer's frame receivers
// (the delivery road), the delivery road's feeds of the HTTP clients and the
// HLS store. Call once before the settings are loaded and threads start.
void connect_layers();
