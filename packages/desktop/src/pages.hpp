#pragma once
// Rules for the program's own pages: which request path serves which embedded file, and what a page may
// call. Pure functions; the Qt layer applies them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pages {

inline constexpr const char *SCHEME = "quenlark";
inline constexpr const char *HOST = "localhost";

// "quenlark://localhost/<path>" for an asset path such as "index.html".
std::string page_url(std::string_view path);

// True for an address served from our own scheme and host; outside pages (https, file, data...) are not.
bool is_own_page(std::string_view url);

// The asset that answers a request path: the path itself, then with ".html", then with "/index.html", then
// "/index.html"; none only when even that is missing. Paths start with "/"; "" means "/index.html".
std::optional<std::string> resolve_asset(std::string_view request_path,
                                         const std::function<bool(const std::string &)> &exists);

std::string mime_type_for(std::string_view path);

// Puts the policy as a meta element at the start of the document's head (or of the document).
std::string inject_content_security_policy(std::string_view html, std::string_view policy);

enum class CallKind { command, shell_operation };

// The page-capability rule. Program commands: any of our own pages. Shell operations: only granted ones,
// only from windows `main` and `stats`, only on our own pages. Outside pages: nothing.
bool call_allowed(CallKind kind, std::string_view window_label, bool own_page, std::string_view operation);

// Shell operations a granted window may call; "event.listen" governs who receives program events.
bool is_granted_operation(std::string_view operation);

}  // namespace pages
