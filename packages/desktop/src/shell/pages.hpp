#pragma once
// Rules for the program's own pages: which request path serves which embedded file, and what a page may
// call. Pure functions; the Qt layer applies them.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pages {

inline constexpr const char *SCHEME = "quenlark";
inline constexpr const char *HOST = "localhost";

// "quenlark://localhost/<path>" for an asset path such as "index.html".
std::string page_url(std::string_view path);

// True for an address served from our own scheme and host; outside pages (https, file, data...) are not.
bool is_own_page(std::string_view url);

// The outside origins that a content-security policy admits: its "https://" sources, in order, once each.
std::vector<std::string> outside_origins(std::string_view policy);

// Whether one of our pages may load `url`: our own addresses, and those of the outside origins that their
// policy admits (`remote_origins`, each "scheme://host" with a port only when it is not the scheme's own).
// Every other address (another host, port or scheme, a user name in it) is refused, whatever asks for it.
bool admits_page_request(std::string_view url, const std::vector<std::string> &remote_origins);

// The asset that answers a request path: the path itself, then with ".html", then with "/index.html", then
// "/index.html"; none only when even that is missing. Paths start with "/"; "" means "/index.html".
std::optional<std::string> resolve_asset(std::string_view request_path,
                                         const std::function<bool(const std::string &)> &exists);

std::string mime_type_for(std::string_view path);

// Puts the policy as a meta element at the start of the document's head (or of the document).
std::string inject_content_security_policy(std::string_view html, std::string_view policy);

enum class CallKind { command, shell_operation };

// The shell operations a granted window may call, by the name the page uses. The page bridge serves
// exactly these; "event.listen" is no call but governs who receives program events.
enum class ShellOperation {
  app_name,
  app_version,
  app_identifier,
  autostart_is_enabled,
  autostart_enable,
  autostart_disable,
  event_listen,
  window_show,
  window_hide,
  window_close,
  window_set_size,
  window_set_position,
  window_set_focus,
  window_inner_size,
};
struct NamedOperation {
  std::string_view name;
  ShellOperation operation;
};
inline constexpr std::array<NamedOperation, 14> GRANTED_OPERATIONS{{
    {"app.name", ShellOperation::app_name},
    {"app.version", ShellOperation::app_version},
    {"app.identifier", ShellOperation::app_identifier},
    {"autostart.is_enabled", ShellOperation::autostart_is_enabled},
    {"autostart.enable", ShellOperation::autostart_enable},
    {"autostart.disable", ShellOperation::autostart_disable},
    {"event.listen", ShellOperation::event_listen},
    {"window.show", ShellOperation::window_show},
    {"window.hide", ShellOperation::window_hide},
    {"window.close", ShellOperation::window_close},
    {"window.set_size", ShellOperation::window_set_size},
    {"window.set_position", ShellOperation::window_set_position},
    {"window.set_focus", ShellOperation::window_set_focus},
    {"window.inner_size", ShellOperation::window_inner_size},
}};

// The granted operation of that name; none for any other name.
std::optional<ShellOperation> granted_operation(std::string_view name);

// The page-capability rule. Program commands: any of our own pages. Shell operations: only granted ones,
// only from windows `main` and `stats`, only on our own pages. Outside pages: nothing.
bool call_allowed(CallKind kind, std::string_view window_label, bool own_page, std::string_view operation);

bool is_granted_operation(std::string_view operation);

}  // namespace pages
