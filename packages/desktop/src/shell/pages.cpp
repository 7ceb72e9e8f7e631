/*
 * Turns addresses, request paths and operation names into decisions or plain strings, keeping no
 * state between calls. Origins pulled from a content-security policy can serve as the list against
 * which a page's outside requests are compared, and the same policy text can be written into the
 * page's HTML. Asset lookup leaves the existence test to its caller and answers a path, from whose
 * extension a MIME type can be found. Calls are judged by kind, window label and origin, with the
 * table of granted names deciding for shell operations.
 */
#include "shell/pages.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace pages {

std::string page_url(std::string_view path) {
  std::string url = std::string(SCHEME) + "://" + HOST;
  if (!path.starts_with('/')) url += '/';
  return url + std::string(path);
}

bool is_own_page(std::string_view url) {
  const std::string prefix = std::string(SCHEME) + "://" + HOST;
  if (!url.starts_with(prefix)) return false;
  const auto rest = url.substr(prefix.size());
  // "quenlark://localhost.evil" or "quenlark://localhost:8080" name another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::vector<std::string> outside_origins(std::string_view policy) {
  std::vector<std::string> origins;
  std::size_t at = 0;
  while (at < policy.size()) {
    const auto start = policy.find_first_not_of(" \t\n;", at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(policy.find_first_of(" \t\n;", start), policy.size());
    const std::string_view source = policy.substr(start, end - start);
    if (source.starts_with("https://") && std::ranges::find(origins, source) == origins.end()) {
      origins.emplace_back(source);
    }
    at = end;
  }
  return origins;
}

bool admits_page_request(std::string_view url, const std::vector<std::string> &remote_origins) {
  if (is_own_page(url)) return true;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  // A backslash ends the authority as well, since browsers read it as a slash in web addresses.
  // Without any of these characters the whole address is taken as the origin.
  const auto authority_end = url.find_first_of("/?#\\", scheme_end + 3);
  std::string origin(url.substr(0, authority_end));
  // Only the requested side is lower-cased, so an entry of remote_origins matches only when it is
  // itself in lower case.
  std::ranges::transform(origin, origin.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A user name would make "https://fonts.gstatic.com@elsewhere" look like an admitted origin.
  if (origin.find('@') != std::string::npos) return false;
  if (origin.starts_with("https://") && origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return std::ranges::find(remote_origins, origin) != remote_origins.end();
}

std::optional<std::string> resolve_asset(std::string_view request_path,
                                         const std::function<bool(const std::string &)> &exists) {
  std::string path(request_path);
  if (path.empty() || path == "/") path = "/index.html";
  // For "/settings" this asks for "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html", so an unknown path gets the start page.
  for (const auto &candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string mime_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"woff2", "font/woff2"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain"},
  }};
  for (const auto &[e, type] : types) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::string inject_content_security_policy(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
  std::string lower(html);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // After "<head ...>" so it precedes every script and style the page declares.
  auto head = lower.find("<head");
  // The five characters of "<head" must be followed by ">" or white space to be the head tag.
  while (head != std::string::npos && head + 5 < lower.size() && lower[head + 5] != '>' &&
         !std::isspace(static_cast<unsigned char>(lower[head + 5]))) {
    head = lower.find("<head", head + 5);  // skip "<header"
  }
  if (head != std::string::npos) {
    const auto end = lower.find('>', head);
    if (end != std::string::npos) {
      std::string out(html);
      // Lower-casing byte by byte keeps the length, so an offset found in the lowered copy fits
      // the original text.
      out.insert(end + 1, meta);
      return out;
    }
  }
  return meta + std::string(html);
}

std::optional<ShellOperation> granted_operation(std::string_view name) {
  for (const auto &[n, operation] : GRANTED_OPERATIONS) {
    if (n == name) return operation;
  }
  return std::nullopt;
}

bool is_granted_operation(std::string_view operation) { return granted_operation(operation).has_value(); }

bool call_allowed(CallKind kind, std::string_view window_label, bool own_page, std::string_view operation) {
  if (!own_page) return false;
  if (kind == CallKind::command) return true;
  // The label counts for shell operations only; a command has already been admitted from any
  // window showing an own page.
  return (window_label == "main" || window_label == "stats") && is_granted_operation(operation);
}

}  // namespace pages
