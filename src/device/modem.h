// The 4G modem.
#pragma once

// True when "/dev/ttyUSB0" can be opened for reading and writing.
bool modem_present();
