#pragma once
// The command table: page commands by name, their arguments read from one JSON object by camelCase key,
// their answers turned into JSON. Synchronous commands run on the calling (UI) thread; asynchronous ones run
// as a task on the asynchronous runtime and answer when it ends.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quenlark_core/note.hpp"
#include "queue.hpp"
#include "shell/app.hpp"

namespace commands {

using Answer = std::expected<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(Answer)>;
enum class Kind { sync, async };

// ---- reading one argument ----
// `value` is null only for an optional argument whose key is missing; each reader's error says what was
// expected.
std::expected<std::string, std::string> read_arg(const nlohmann::json *value, std::string *);
std::expected<std::int64_t, std::string> read_arg(const nlohmann::json *value, std::int64_t *);
std::expected<quenlark_core::NoteStatus, std::string> read_arg(const nlohmann::json *value,
                                                               quenlark_core::NoteStatus *);
std::expected<std::optional<std::string>, std::string> read_arg(const nlohmann::json *value,
                                                                std::optional<std::string> *);
std::expected<queue::StatsCache, std::string> read_arg(const nlohmann::json *value, queue::StatsCache *);
std::expected<std::vector<std::string>, std::string> read_arg(const nlohmann::json *value,
                                                              std::vector<std::string> *);

// ---- turning an answer into JSON ----
inline nlohmann::ordered_json to_value(const nlohmann::ordered_json &v) { return v; }
inline nlohmann::ordered_json to_value(const std::string &v) { return v; }
inline nlohmann::ordered_json to_value(bool v) { return v; }
inline nlohmann::ordered_json to_value(std::int64_t v) { return v; }
inline nlohmann::ordered_json to_value(const quenlark_core::NoteFile &v) { return quenlark_core::to_json(v); }
inline nlohmann::ordered_json to_value(const queue::MediaResult &v) { return queue::to_json(v); }
inline nlohmann::ordered_json to_value(const queue::StatsCache &v) { return queue::to_json(v); }
inline nlohmann::ordered_json to_value(const substack::NoteStats &v) { return substack::to_json(v); }
template <class T>
nlohmann::ordered_json to_value(const std::optional<T> &v) {
  return v ? to_value(*v) : nlohmann::ordered_json(nullptr);
}
template <class T>
nlohmann::ordered_json to_value(const std::vector<T> &v) {
  auto list = nlohmann::ordered_json::array();
  for (const auto &item : v) list.push_back(to_value(item));
  return list;
}

template <class T>
Answer to_answer(T &&result) {
  using R = std::decay_t<T>;
  if constexpr (std::is_void_v<R>) {
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (requires { typename R::error_type; }) {
    if (!result) return std::unexpected(std::string(result.error()));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return to_value(*result);
    }
  } else {
    return to_value(result);
  }
}

namespace detail {

template <class F>
struct BodyTraits : BodyTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct BodyTraits<R (C::*)(shell::App &, A...) const> {
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct BodyTraits<R (*)(shell::App &, A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
};

std::string missing_key_error(std::string_view command, std::string_view key);
std::string bad_value_error(std::string_view command, std::string_view key, std::string_view reason);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
bool read_into(std::optional<T> &out, const nlohmann::json &args, std::string_view key,
               std::string_view command, std::string &error) {
  const auto it = args.find(key);
  const nlohmann::json *value = it == args.end() ? nullptr : &*it;
  if (value == nullptr && !is_optional<T>) {
    error = missing_key_error(command, key);
    return false;
  }
  auto read = read_arg(value, static_cast<T *>(nullptr));
  if (!read) {
    error = bad_value_error(command, key, read.error());
    return false;
  }
  out.emplace(std::move(*read));
  return true;
}

template <class Tuple, std::size_t N, std::size_t... I>
std::expected<Tuple, std::string> read_all([[maybe_unused]] const nlohmann::json &args,
                                           [[maybe_unused]] const std::array<std::string, N> &keys,
                                           [[maybe_unused]] std::string_view command,
                                           std::index_sequence<I...>) {
  std::string error;
  std::tuple<std::optional<std::tuple_element_t<I, Tuple>>...> values;
  // Parameter order: the first unreadable argument is the one reported.
  const bool ok = (read_into(std::get<I>(values), args, keys[I], command, error) && ...);
  if (!ok) return std::unexpected(error);
  return Tuple{std::move(*std::get<I>(values))...};
}

}  // namespace detail

class CommandTable {
 public:
  // Reads the arguments and, when they are all readable, returns the call ready to run; otherwise the error
  // that names the key and the command.
  using Call = std::function<Answer()>;
  using Body = std::function<std::expected<Call, std::string>(shell::App &, const nlohmann::json &args)>;

  // Registers `body(App&, args...)`; `keys` name its arguments in parameter order. A body answers a value,
  // an std::expected of a value (or void), or nothing.
  template <class F, class... Keys>
  void add(Kind kind, std::string name, F body, Keys... keys) {
    using Args = typename detail::BodyTraits<F>::Args;
    static_assert(std::tuple_size_v<Args> == sizeof...(Keys), "one key per argument");
    std::array<std::string, sizeof...(Keys)> key_list{std::string(keys)...};
    add_raw(kind, name,
            [name, key_list, body](shell::App &app,
                                   const nlohmann::json &args) -> std::expected<Call, std::string> {
              auto values =
                  detail::read_all<Args>(args, key_list, name, std::make_index_sequence<sizeof...(Keys)>{});
              if (!values) return std::unexpected(values.error());
              auto held = std::make_shared<Args>(std::move(*values));
              return Call([&app, body, held]() -> Answer {
                return std::apply(
                    [&](auto &...a) -> Answer {
                      if constexpr (std::is_void_v<decltype(body(app, std::move(a)...))>) {
                        body(app, std::move(a)...);
                        return nlohmann::ordered_json(nullptr);
                      } else {
                        return to_answer(body(app, std::move(a)...));
                      }
                    },
                    *held);
              });
            });
  }
  template <class F, class... Keys>
  void sync(std::string name, F body, Keys... keys) {
    add(Kind::sync, std::move(name), std::move(body), keys...);
  }
  template <class F, class... Keys>
  void async(std::string name, F body, Keys... keys) {
    add(Kind::async, std::move(name), std::move(body), keys...);
  }
  void add_raw(Kind kind, const std::string &name, Body body);

  // Looks `name` up (exact, case-sensitive), reads the arguments and runs the body: at once for a sync
  // command, as a runtime task for an async one. `reply` is called exactly once, on the thread that ran the
  // body.
  void dispatch(shell::App &app, std::string_view name, const nlohmann::json &args, Reply reply) const;
  // The same for a call from a page: the arguments as JSON text ("" means {}), the answer as JSON text or
  // the error, on the thread that ran the body.
  using TextReply = std::function<void(bool ok, std::string text)>;
  void call_from_page(shell::App &app, std::string_view name, std::string_view args_json,
                      TextReply reply) const;

  bool contains(std::string_view name) const;
  std::optional<Kind> kind_of(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    Kind kind{};
    Body body;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace commands
