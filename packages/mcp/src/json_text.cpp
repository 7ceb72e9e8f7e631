#include "json_text.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

namespace quenlark_mcp::json_text {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// End of the string token that opens at t[i]. The text is valid, so the closing quote exists.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i;;) {
    i = t.find_first_of("\"\\", i);
    if (t[i] == '"') return i + 1;
    i += 2;
  }
}

std::string_view string_at(std::string_view t, std::size_t i) { return t.substr(i, string_end(t, i) - i); }

std::size_t scalar_end(std::string_view t, std::size_t i) {
  while (i < t.size() && !is_space(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

std::size_t value_end(std::string_view t, std::size_t i) {
  if (t[i] == '"') return string_end(t, i);
  if (t[i] != '[' && t[i] != '{') return scalar_end(t, i);
  std::size_t depth = 0;
  for (;; ++i) {
    i = t.find_first_of("\"[]{}", i);
    if (t[i] == '"') {
      i = string_end(t, i) - 1;
    } else if (t[i] == '[' || t[i] == '{') {
      ++depth;
    } else if (--depth == 0) {
      return i + 1;
    }
  }
}

bool has_escape(std::string_view token) { return token.find('\\') != npos; }

// Orders two string tokens by their decoded text, byte by byte.
int compare_strings(std::string_view a, std::string_view b) {
  if (!has_escape(a) && !has_escape(b)) return a.substr(1, a.size() - 2).compare(b.substr(1, b.size() - 2));
  return decode_string(a).compare(decode_string(b));
}

void append_string(std::string &out, std::string_view token) {
  // Without escapes the token is already in the written form: valid text holds no raw control characters.
  if (!has_escape(token)) {
    out.append(token);
    return;
  }
  out += nlohmann::json(decode_string(token)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Offsets into the value's text: 32 bits where the text allows, which halves what a long line of
// reordered objects costs.
template <typename Offset>
class Compactor {
 public:
  explicit Compactor(std::string_view text) : t_(text) {}

  void append_to(std::string &out) {
    find_unordered_objects();
    reorder_members();
    write(out);
  }

 private:
  static constexpr Offset none = std::numeric_limits<Offset>::max();

  // An object whose members are written in another order than they were read.
  struct Reordered {
    Offset open, close;   // offsets of its braces
    Offset first, count;  // its members in written order, in members_
  };
  struct Member {
    Offset key, value, value_end;  // the value may carry white space at its end
  };

  std::string_view key_at(Offset i) const { return string_at(t_, i); }
  bool keys_less(Offset a, Offset b) const { return compare_strings(key_at(a), key_at(b)) < 0; }

  // The objects whose keys are not strictly ascending, by their opening offsets in text order. Objects
  // read in order (the usual case) need nothing further.
  void find_unordered_objects() {
    constexpr Offset already_found = none - 1;
    struct Open {
      Offset at, last_key;
    };
    std::deque<Open> open;
    for (std::size_t i = t_.find_first_of("\"{}"); i != npos; i = t_.find_first_of("\"{}", i)) {
      if (t_[i] == '{') {
        open.push_back({static_cast<Offset>(i), none});
        ++i;
        continue;
      }
      if (t_[i] == '}') {
        open.pop_back();
        ++i;
        continue;
      }
      const std::size_t end = string_end(t_, i);
      const std::size_t next = skip_space(t_, end);
      if (next < t_.size() && t_[next] == ':' && open.back().last_key != already_found) {
        Open &object = open.back();
        if (object.last_key != none && !keys_less(object.last_key, static_cast<Offset>(i))) {
          objects_.push_back({object.at, 0, 0, 0});
          object.last_key = already_found;
        } else {
          object.last_key = static_cast<Offset>(i);
        }
      }
      i = end;
    }
    std::ranges::sort(objects_, {}, &Reordered::open);
  }

  // The members of each reordered object, sorted by key with the later of two equal keys kept.
  void reorder_members() {
    if (objects_.empty()) return;
    struct Open {
      Offset index, depth, first_pending;
    };
    std::deque<Open> open;
    std::deque<Member> pending;  // members of the objects still open
    Offset depth = 0, next = 0;
    for (std::size_t i = t_.find_first_of("\"{}[],"); i != npos; i = t_.find_first_of("\"{}[],", i)) {
      const bool member_level = !open.empty() && depth == open.back().depth;
      const auto at = static_cast<Offset>(i);
      switch (t_[i]) {
        case '"': {
          const std::size_t end = string_end(t_, i);
          const std::size_t colon = skip_space(t_, end);
          if (member_level && colon < t_.size() && t_[colon] == ':')
            pending.push_back({at, static_cast<Offset>(skip_space(t_, colon + 1)), none});
          i = end;
          continue;
        }
        case '{':
          ++depth;
          if (next < objects_.size() && objects_[next].open == at)
            open.push_back({next++, depth, static_cast<Offset>(pending.size())});
          break;
        case '[':
          ++depth;
          break;
        case ']':
          --depth;
          break;
        case ',':
          if (member_level) pending.back().value_end = at;
          break;
        case '}':
          --depth;
          if (member_level) {
            pending.back().value_end = at;
            close_object(open.back(), at, pending);
            open.pop_back();
          }
          break;
      }
      ++i;
    }
  }

  template <typename Open>
  void close_object(const Open &object, Offset close, std::deque<Member> &pending) {
    const auto from = pending.begin() + object.first_pending;
    std::stable_sort(from, pending.end(),
                     [&](const Member &a, const Member &b) { return keys_less(a.key, b.key); });
    Reordered &out = objects_[object.index];
    out.close = close;
    out.first = static_cast<Offset>(members_.size());
    for (auto it = from; it != pending.end(); ++it) {
      if (it + 1 != pending.end() && !keys_less(it->key, (it + 1)->key)) continue;
      members_.push_back(*it);
      ++out.count;
    }
    pending.erase(from, pending.end());
  }

  // Index in objects_ of the reordered object that opens at `i`, or none.
  Offset reordered_at(std::size_t i) const {
    const auto it = std::ranges::lower_bound(objects_, static_cast<Offset>(i), {}, &Reordered::open);
    return it != objects_.end() && it->open == i ? static_cast<Offset>(it - objects_.begin()) : none;
  }

  void write(std::string &out) const {
    const std::size_t start = out.size();
    const auto separate = [&] {
      if (out.size() > start && out.back() != '[' && out.back() != '{' && out.back() != ':') out += ',';
    };
    // The text is copied in order from `pos` up to `end`, except that a reordered object takes a task of
    // its own, which then goes through its members. Only reordered objects take a place on this stack,
    // not every level of nesting.
    struct Task {
      Offset pos, end;
      Offset object;  // index in objects_, or none for the whole value
      Offset next_member;
    };
    std::deque<Task> tasks{{0, static_cast<Offset>(t_.size()), none, 0}};
    while (!tasks.empty()) {
      Task &task = tasks.back();
      const std::size_t i = skip_space(t_, task.pos);
      if (i >= task.end) {
        if (task.object == none) {
          tasks.pop_back();
        } else if (task.next_member == objects_[task.object].count) {
          out += '}';
          tasks.pop_back();
        } else {
          const Member &member = members_[objects_[task.object].first + task.next_member++];
          separate();
          append_string(out, key_at(member.key));
          out += ':';
          task.pos = member.value;
          task.end = member.value_end;
        }
        continue;
      }
      switch (t_[i]) {
        case '"': {
          const std::size_t end = string_end(t_, i);
          separate();
          append_string(out, t_.substr(i, end - i));
          task.pos = static_cast<Offset>(end);
          break;
        }
        case '{':
          separate();
          out += '{';
          if (const Offset object = reordered_at(i); object != none) {
            task.pos = objects_[object].close + 1;
            tasks.push_back({0, 0, object, 0});
          } else {
            task.pos = static_cast<Offset>(i + 1);
          }
          break;
        case '[':
          separate();
          out += '[';
          task.pos = static_cast<Offset>(i + 1);
          break;
        case ']':
        case '}':
        case ':':
          out += t_[i];
          task.pos = static_cast<Offset>(i + 1);
          break;
        case ',':
          task.pos = static_cast<Offset>(i + 1);
          break;
        default: {
          const std::size_t end = scalar_end(t_, i);
          separate();
          out.append(t_, i, end - i);
          task.pos = static_cast<Offset>(end);
        }
      }
    }
  }

  std::string_view t_;
  std::deque<Reordered> objects_;
  std::deque<Member> members_;
};

}  // namespace

std::string decode_string(std::string_view token) {
  if (!has_escape(token)) return std::string(token.substr(1, token.size() - 2));
  return nlohmann::json::parse(token).get<std::string>();
}

Request read_request(std::string_view t) {
  Request request;
  std::size_t i = skip_space(t, 0);
  if (t[i] != '{') return request;
  request.is_object = true;
  i = skip_space(t, i + 1);
  if (t[i] == '}') return request;
  for (;;) {
    const std::size_t key_end = string_end(t, i);
    const std::string_view key = t.substr(i, key_end - i);
    i = skip_space(t, skip_space(t, key_end) + 1);
    const std::size_t end = value_end(t, i);
    const std::string_view value = t.substr(i, end - i);
    // Short keys only: a name with escapes is rare, and a long one is none of these.
    const std::string name = key.size() <= 64 ? decode_string(key) : std::string();
    if (name == "id") {
      request.id = value;
    } else if (name == "method") {
      request.method = value;
    } else if (name == "params") {
      request.params = value;
    }
    i = skip_space(t, end);
    if (t[i] == '}') return request;
    i = skip_space(t, i + 1);
  }
}

void append_compact(std::string &out, std::string_view t) {
  if (t.size() < std::numeric_limits<std::uint32_t>::max() - 2) {
    Compactor<std::uint32_t>(t).append_to(out);
  } else {
    Compactor<std::size_t>(t).append_to(out);
  }
}

}  // namespace quenlark_mcp::json_text
