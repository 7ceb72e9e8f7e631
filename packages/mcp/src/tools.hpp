#pragma once
// The five tools the assistant can call on the shared note queue, as plain functions of their JSON
// arguments. A failed tool is an error text, never an exception.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tools {

// The catalogue: five tool descriptions in a fixed order.
nlohmann::json list();

// Runs the tool `name` with `arguments` (any JSON value; only an object's members are read). The success
// text is the result rendered as indented JSON; the error text is what the assistant is shown.
std::expected<std::string, std::string> call(std::string_view name, const nlohmann::json &arguments);

// The indented form of every success result: two blanks per level, ": " after keys, keys in byte order.
std::string render(const nlohmann::json &value);

}  // namespace tools
