#include <gtest/gtest.h>

#include "device/modem.h"
#include "sandbox.h"

TEST(Modem, PresentOnlyWhenTheControlPortOpens) {
  sandbox::remove("/dev/ttyUSB0");
  EXPECT_FALSE(modem_present());
  sandbox::write("/dev/ttyUSB0", "");
  EXPECT_TRUE(modem_present());
  sandbox::remove("/dev/ttyUSB0");
}
