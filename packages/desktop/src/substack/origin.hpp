#pragma once
// The Substack web origin every Substack request and window goes to. Release builds have it compiled in;
// a test build (CMake option QUENLARK_ORIGIN_FROM_ENV) takes it from QUENLARK_SUBSTACK_ORIGIN instead, so
// integration tests can point the program at the loopback stand-in.

#include <string>
#include <string_view>

namespace substack {

inline constexpr std::string_view DEFAULT_ORIGIN = "https://substack.com";

// Scheme, host and optional port, without a trailing slash: "https://substack.com".
std::string web_origin();

// The origin followed by `path` ("/sign-in", "/api/v1/activity/unread"); "/" gives the root address.
std::string web_url(std::string_view path);

// The host name of the origin ("substack.com"), without scheme or port.
std::string web_host();

}  // namespace substack
