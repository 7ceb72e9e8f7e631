#pragma once
// The compiled-in product configuration: identity, the pages' content-security policy, the self-update
// registration and the default window icon. Built once before the event loop starts; read-only afterwards.

#include <expected>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace product {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the two-line public-key text
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;  // as served, with the script directive
  UpdaterSettings updater;
  shell::RgbaImage default_window_icon;  // 32 x 32
};

inline constexpr const char *PRODUCT_NAME = "Quenlark";
inline constexpr const char *VERSION = "0.7.0";
inline constexpr const char *IDENTIFIER = "app.veltmarshlabs.quenlark";

// The policy's four fixed directives, in order.
std::string base_content_security_policy();
// The policy with the script directive that the shell adds to every page it serves.
std::string served_content_security_policy();

std::expected<Config, std::string> build_config();

}  // namespace product
