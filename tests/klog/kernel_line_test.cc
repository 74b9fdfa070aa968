#include "klog/kernel_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace agent::klog {
namespace {

TEST(ParseKernelLineTest, MessageOfKernelLines) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> message;
  };
  const Case cases[] = {
      // The machine time is left out; the message keeps its own spacing.
      {"Dec 14 10:03:17 h kernel: [12.5] Out of memory: x", "Out of memory: x"},
      {"Dec 14 10:03:17 h kernel: a  b", "a  b"},
      {"Dec 14 10:03:17 h kernel: x[1.5]y z", "z"},
      // A padded day shifts every field by one.
      {"Dec  4 10:03:17 h kernel: eth0 link down", "eth0 link down"},
      {"Dec  4 10:03:17 h kernel: [1.0] eth0 link down", "eth0 link down"},
      // The kernel pads its clock with blanks: split at single blanks, "[" is no machine time.
      {"Dec 14 10:03:17 h kernel: [    5.1] usb 1-1: new device", "[    5.1] usb 1-1: new device"},
      // Nothing, or only the machine time, after the facility: an empty message.
      {"Dec 14 10:03:17 h kernel: ", ""},
      {"Dec 14 10:03:17 h kernel: [12.5]", ""},
      {"Dec 14 10:03:17 h kernel:", std::nullopt},
      {"Dec 14 10:03:17 h kernel", std::nullopt},
      // The facility is the text before its first ":".
      {"Dec 14 10:03:17 h kernel x", "x"},
      {"Dec 14 10:03:17 h kernel:x: y", "y"},
      {"Dec 14 10:03:17 h sshd[1]: x", std::nullopt},
      {"Dec 14 10:03:17 h kernels: x", std::nullopt},
      {"Dec 14 10:03:17 h  kernel: x", std::nullopt},
      // Dates without a year: Feb 29 passes; the month in any letter case.
      {"Feb 29 00:00:00 h kernel: x", "x"},
      {"Feb 30 00:00:00 h kernel: x", std::nullopt},
      {"Apr 31 00:00:00 h kernel: x", std::nullopt},
      {"dec 14 10:03:17 h kernel: x", "x"},
      {"DEC 14 10:03:17 h kernel: x", "x"},
      {"Dex 14 10:03:17 h kernel: x", std::nullopt},
      {"December 14 10:03:17 h kernel: x", std::nullopt},
      {"Dec 0 10:03:17 h kernel: x", std::nullopt},
      {"Dec 04 10:03:17 h kernel: x", "x"},
      {"Dec 104 10:03:17 h kernel: x", std::nullopt},
      {"Dec 14 9:03:17 h kernel: x", "x"},
      {"Dec 14 23:59:59 h kernel: x", "x"},
      {"Dec 14 24:00:00 h kernel: x", std::nullopt},
      {"Dec 14 25:00:00 h kernel: x", std::nullopt},
      {"Dec 14 10:3:17 h kernel: x", std::nullopt},
      {"Dec 14 10:60:17 h kernel: x", std::nullopt},
      {"Dec 14 10:03:60 h kernel: x", std::nullopt},
      {"Dec 14 10:03:17.5 h kernel: x", std::nullopt},
      {"Dec 14 +1:03:17 h kernel: x", std::nullopt},
      {"2026-12-14T10:03:17+00:00 h kernel: x y z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(ParseKernelLine(c.line), c.message);
  }
}

}  // namespace
}  // namespace agent::klog
