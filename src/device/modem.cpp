#include "device/modem.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

bool modem_present() {
  // O_NOCTTY: probing the port must not make the modem our controlling terminal.
  int fd = platform::open_path("/dev/ttyUSB0", O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
