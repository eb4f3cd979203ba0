// The name this computer gives itself to the service at sign-in, shown in the account's device
// list.
//
// First non-empty of: the pretty host name (PRETTY_HOSTNAME in systemd's machine-info file, the
// name the user chose in the desktop's settings), the kernel's host name, "Linux". Each is
// trimmed of Unicode White_Space at both ends, and bytes that are not UTF-8 become U+FFFD.
//
// Thread-safe; reads one small file and asks the kernel; never fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vesperon {

// gethostname(); none when the kernel refuses.
std::optional<std::string> kernel_host_name();

struct DeviceNameSources {
  // Shell-style KEY=VALUE lines; the value may be quoted. A missing or unreadable file counts
  // as no pretty name.
  std::filesystem::path machine_info = "/etc/machine-info";
  std::function<std::optional<std::string>()> host_name = kernel_host_name;
};

std::string device_name(const DeviceNameSources& sources = {});

}  // namespace vesperon
