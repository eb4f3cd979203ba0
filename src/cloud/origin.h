// The service's origin and the two endpoints on it.
//
// The origin is fixed at build time (VESPERON_DEFAULT_SERVICE_ORIGIN) and may be overridden at
// run time by the environment variable VESPERON_SERVICE_ORIGIN (an empty value counts as unset).
// It is read anew on every call, so nothing is cached.
//
// Only two forms are accepted, so that the device token can never travel in the clear to another
// machine: "https://host[:port]" for any host, and "http://host[:port]" when the host is a
// loopback address (127.0.0.0/8, [::1]) or "localhost". Userinfo, a path other than "/", a
// query and a fragment are refused. An origin that is refused means that no request is sent at
// all; callers then report "Not connected. Wait some minutes.".
//
// Thread-safe: reads the environment only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesperon {

// The normalised origin ("scheme://host[:port]", lower-case scheme and host, no trailing "/")
// when `text` is an acceptable service origin; none otherwise.
std::optional<std::string> validate_origin(std::string_view text);

// The configured origin, validated; none when it is refused.
std::optional<std::string> service_origin();

// service_origin() + "/api/desktop.php"; none when the origin is refused.
std::optional<std::string> api_endpoint();

// service_origin() + "/api/desktop-update.php"; none when the origin is refused.
std::optional<std::string> update_endpoint();

}  // namespace vesperon
