#include "yaml_frontmatter.hpp"

#include <locale.h>
#include <yaml.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlark_core::yaml_frontmatter {
namespace {

using Unexpected = std::unexpected<std::string>;
// Integer texts are classified over 128 bits.
__extension__ typedef unsigned __int128 U128;

// ---------------------------------------------------------------------------------------------------------
// How a plain scalar would be typed by a YAML reader. The writer quotes texts that a reader would otherwise
// take for another type; the reader uses the same rules only to describe what it found in error messages.

bool is_null_word(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

bool is_bool_word(std::string_view t) {
  return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE";
}

bool is_digit_of(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

struct IntegerText {
  bool negative = false;
  U128 magnitude = 0;
  bool overflow = false;  // the magnitude does not fit in 128 bits
};

// An optional sign, then decimal digits or 0x / 0o / 0b and digits of that base. No underscores.
std::optional<IntegerText> parse_integer_text(std::string_view t) {
  IntegerText result;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    result.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  constexpr U128 kMax = ~static_cast<U128>(0);
  for (char c : t) {
    if (!is_digit_of(c, base)) return std::nullopt;
    const auto d = static_cast<unsigned>(digit_value(c));
    if (result.magnitude > (kMax - d) / static_cast<unsigned>(base)) result.overflow = true;
    result.magnitude = result.magnitude * static_cast<unsigned>(base) + d;
  }
  return result;
}

bool is_int_word(std::string_view t) {
  const auto parsed = parse_integer_text(t);
  if (!parsed || parsed->overflow) return false;
  constexpr U128 kMinMagnitude = static_cast<U128>(1) << 127;
  return !parsed->negative || parsed->magnitude <= kMinMagnitude;
}

// The value of an integer text when it lies within the signed 64-bit range.
std::optional<std::int64_t> fit_i64(const IntegerText &parsed) {
  constexpr U128 kMaxPositive = static_cast<U128>(INT64_MAX);
  const U128 limit = parsed.negative ? kMaxPositive + 1 : kMaxPositive;
  if (parsed.overflow || parsed.magnitude > limit) return std::nullopt;
  if (!parsed.negative) return static_cast<std::int64_t>(parsed.magnitude);
  return parsed.magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(parsed.magnitude);
}

bool is_float_word(std::string_view t) {
  static constexpr std::array<std::string_view, 12> kSpecial = {
      ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (auto s : kSpecial)
    if (t == s) return true;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < t.size() && is_digit_of(t[i], 10)) ++i, ++int_digits;
  bool fraction = false;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    fraction = true;
    ++i;
    while (i < t.size() && is_digit_of(t[i], 10)) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  bool exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit_of(t[i], 10)) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
    exponent = true;
  }
  if (i != t.size() || (!fraction && !exponent)) return false;
  // The desktop program runs in the user's locale, where strtod may take a comma for the decimal point
  // and stop at the dot: finiteness must be judged on the whole text, as any other program reads it.
  static const locale_t c_numeric = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(t);
  const double value = c_numeric != static_cast<locale_t>(nullptr)
                           ? ::strtod_l(copy.c_str(), nullptr, c_numeric)
                           : std::strtod(copy.c_str(), nullptr);
  return std::isfinite(value);
}

bool has_leading_zero(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.size() < 2 || t.front() != '0') return false;
  for (char c : t.substr(1))
    if (!is_digit_of(c, 10)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Reader

struct Position {
  std::size_t line = 0;  // zero-based, as libyaml counts
  std::size_t column = 0;
};

std::string at(Position p) {
  return " at line " + std::to_string(p.line + 1) + " column " + std::to_string(p.column + 1);
}

struct Scalar {
  std::string text;
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  std::string tag;

  // Only an untagged (or null-tagged) plain scalar can stand for "no value".
  bool is_null() const {
    return style == YAML_PLAIN_SCALAR_STYLE && (tag.empty() || tag == YAML_NULL_TAG) && is_null_word(text);
  }
};

// What a reader found, in the words of the "invalid type" messages.
std::string describe(const Scalar &s) {
  if (s.style == YAML_PLAIN_SCALAR_STYLE && s.tag.empty()) {
    if (is_null_word(s.text)) return "null";
    if (is_bool_word(s.text)) return "boolean `" + s.text + "`";
    if (is_int_word(s.text)) return "integer `" + s.text + "`";
    if (is_float_word(s.text)) return "floating point `" + s.text + "`";
  }
  return "string \"" + s.text + "\"";
}

// A node that an anchor names. Only what a note field can use is kept: a scalar, or a sequence whose items
// are all scalars; other collections keep only their kind, for the messages.
// Scalars are shared, so that aliases repeating a long text do not copy it.
using ScalarPtr = std::shared_ptr<const Scalar>;
struct AnchoredNode {
  enum class Kind { scalar, sequence, mapping } kind = Kind::scalar;
  ScalarPtr scalar;
  bool scalar_items_only = true;
  std::vector<ScalarPtr> items;
};
using AnchoredPtr = std::shared_ptr<const AnchoredNode>;

constexpr std::array<std::string_view, 9> kKeys = {
    "id", "scheduledAt", "status", "media", "createdAt", "postedAt", "error", "substackId", "contentHash"};
constexpr std::size_t kMaxNesting = 128;

enum Field : std::size_t {
  kId,
  kScheduledAt,
  kStatus,
  kMedia,
  kCreatedAt,
  kPostedAt,
  kError,
  kSubstackId,
  kHash
};

class FrontmatterReader {
 public:
  explicit FrontmatterReader(std::string_view yaml) : alias_budget_(yaml.size()) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(yaml.data()), yaml.size());
  }
  ~FrontmatterReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  FrontmatterReader(const FrontmatterReader &) = delete;
  FrontmatterReader &operator=(const FrontmatterReader &) = delete;

  std::expected<NoteFrontmatter, std::string> read() {
    if (auto r = next(); !r) return Unexpected(r.error());  // stream start
    if (auto r = next(); !r) return Unexpected(r.error());
    if (event_.type == YAML_STREAM_END_EVENT)
      return Unexpected("invalid type: empty front matter, expected a mapping");
    if (auto r = next(); !r) return Unexpected(r.error());  // the root node
    switch (event_.type) {
      case YAML_MAPPING_START_EVENT:
        break;
      case YAML_SEQUENCE_START_EVENT:
        return Unexpected("invalid type: sequence, expected a mapping" + at(position()));
      case YAML_SCALAR_EVENT:
        return Unexpected("invalid type: " + describe(current_scalar()) + ", expected a mapping" +
                          at(position()));
      default:
        return Unexpected("invalid type: alias, expected a mapping" + at(position()));
    }
    NoteFrontmatter result;
    if (auto r = read_fields(result); !r) return Unexpected(r.error());
    if (auto r = next(); !r) return Unexpected(r.error());  // document end
    if (auto r = next(); !r) return Unexpected(r.error());
    if (event_.type != YAML_STREAM_END_EVENT)
      return Unexpected("more than one document in the front matter" + at(position()));
    for (Field f : {kId, kScheduledAt, kStatus, kCreatedAt})
      if (!seen_[f]) return Unexpected("missing field `" + std::string(kKeys[f]) + "`");
    return result;
  }

 private:
  using Status = std::expected<void, std::string>;

  Status next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) return Unexpected(parser_message());
    has_event_ = true;
    return {};
  }

  std::string parser_message() const {
    if (parser_.error == YAML_MEMORY_ERROR) return "out of memory";
    std::string message = parser_.problem ? parser_.problem : "unknown YAML error";
    if (parser_.error == YAML_READER_ERROR)
      return message + " at byte " + std::to_string(parser_.problem_offset);
    message += at({parser_.problem_mark.line, parser_.problem_mark.column});
    if (parser_.context)
      message +=
          std::string(", ") + parser_.context + at({parser_.context_mark.line, parser_.context_mark.column});
    return message;
  }

  Position position() const { return {event_.start_mark.line, event_.start_mark.column}; }

  Scalar current_scalar() const {
    const auto &s = event_.data.scalar;
    Scalar out;
    out.text.assign(reinterpret_cast<const char *>(s.value), s.length);
    out.style = s.style;
    if (s.tag) out.tag = reinterpret_cast<const char *>(s.tag);
    return out;
  }

  const unsigned char *current_anchor() const {
    switch (event_.type) {
      case YAML_SCALAR_EVENT:
        return event_.data.scalar.anchor;
      case YAML_SEQUENCE_START_EVENT:
        return event_.data.sequence_start.anchor;
      case YAML_MAPPING_START_EVENT:
        return event_.data.mapping_start.anchor;
      default:
        return nullptr;
    }
  }

  static std::string anchor_name(const unsigned char *anchor) {
    return reinterpret_cast<const char *>(anchor);
  }

  // The node an alias event refers to; an alias to an anchor not (yet) defined is an error, which also rules
  // out an alias inside the node it names.
  std::expected<AnchoredPtr, std::string> resolve_alias() const {
    const std::string name = anchor_name(event_.data.alias.anchor);
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) return Unexpected("unknown anchor `" + name + "`" + at(position()));
    return found->second;
  }

  // Texts taken into the note through aliases may add up to at most the size of the front matter, so a
  // small file cannot grow into a huge note.
  Status spend_alias_bytes(std::size_t bytes) {
    if (bytes > alias_budget_)
      return Unexpected("repetition limit exceeded: aliases repeat too much text" + at(position()));
    alias_budget_ -= bytes;
    return {};
  }

  ScalarPtr take_scalar() {
    auto s = std::make_shared<const Scalar>(current_scalar());
    if (const auto *anchor = current_anchor()) {
      auto node = std::make_shared<AnchoredNode>();
      node->scalar = s;
      anchors_[anchor_name(anchor)] = std::move(node);
    }
    return s;
  }

  // Consumes the node that starts at the current event, keeping what its anchors name. Iterative, so deep
  // nesting in an ignored value cannot exhaust the stack.
  Status skip_node() {
    struct Frame {
      std::optional<std::string> anchor;
      std::shared_ptr<AnchoredNode> node = std::make_shared<AnchoredNode>();
    };
    std::vector<Frame> stack;
    for (;;) {
      bool finished_child = false;
      ScalarPtr child_scalar;
      switch (event_.type) {
        case YAML_SCALAR_EVENT: {
          child_scalar = take_scalar();
          finished_child = true;
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto target = resolve_alias();
          if (!target) return Unexpected(target.error());
          if ((*target)->kind == AnchoredNode::Kind::scalar) child_scalar = (*target)->scalar;
          finished_child = true;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // libyaml's scanner walks all open flow levels for every token, so a deep nest would take time
          // that grows with the square of its depth; no note needs more than a few levels.
          if (stack.size() >= kMaxNesting)
            return Unexpected("recursion limit exceeded: more than " + std::to_string(kMaxNesting) +
                              " nested collections" + at(position()));
          Frame frame;
          if (const auto *anchor = current_anchor()) frame.anchor = anchor_name(anchor);
          frame.node->kind = event_.type == YAML_SEQUENCE_START_EVENT ? AnchoredNode::Kind::sequence
                                                                      : AnchoredNode::Kind::mapping;
          stack.push_back(std::move(frame));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame done = std::move(stack.back());
          stack.pop_back();
          if (done.anchor) anchors_[*done.anchor] = done.node;
          finished_child = true;
          break;
        }
        default:
          return Unexpected("unexpected YAML event" + at(position()));
      }
      if (finished_child) {
        if (stack.empty()) return {};
        auto &parent = *stack.back().node;
        if (parent.kind == AnchoredNode::Kind::sequence && parent.scalar_items_only) {
          if (child_scalar) {
            parent.items.push_back(std::move(child_scalar));
          } else {
            parent.scalar_items_only = false;
            parent.items.clear();
          }
        }
      }
      if (auto r = next(); !r) return r;
    }
  }

  Status read_fields(NoteFrontmatter &out) {
    for (;;) {
      if (auto r = next(); !r) return r;
      if (event_.type == YAML_MAPPING_END_EVENT) return {};

      ScalarPtr key;
      const Position key_position = position();
      if (event_.type == YAML_SCALAR_EVENT) {
        key = take_scalar();
      } else if (event_.type == YAML_ALIAS_EVENT) {
        auto target = resolve_alias();
        if (!target) return Unexpected(target.error());
        if ((*target)->kind == AnchoredNode::Kind::scalar) key = (*target)->scalar;
      } else if (auto r = skip_node(); !r) {  // a collection as key: never one of ours
        return r;
      }

      std::optional<std::size_t> field;
      for (std::size_t i = 0; key && i < kKeys.size(); ++i)
        if (key->text == kKeys[i]) field = i;
      if (!field) {
        if (auto r = next(); !r) return r;
        if (auto r = skip_node(); !r) return r;
        continue;
      }
      if (seen_[*field]) return Unexpected("duplicate field `" + key->text + "`" + at(key_position));
      seen_[*field] = true;
      if (auto r = next(); !r) return r;
      if (auto r = read_value(static_cast<Field>(*field), out); !r)
        return Unexpected(std::string(kKeys[*field]) + ": " + r.error());
    }
  }

  // The value of one field, as a scalar when it is one (directly or through an alias).
  struct Value {
    ScalarPtr scalar;
    AnchoredPtr alias_target;  // a collection reached through an alias
  };

  std::expected<Value, std::string> take_value() {
    Value v;
    if (event_.type == YAML_SCALAR_EVENT) {
      v.scalar = take_scalar();
    } else if (event_.type == YAML_ALIAS_EVENT) {
      auto target = resolve_alias();
      if (!target) return Unexpected(target.error());
      if ((*target)->kind == AnchoredNode::Kind::scalar) {
        v.scalar = (*target)->scalar;
        if (auto r = spend_alias_bytes(v.scalar->text.size()); !r) return Unexpected(r.error());
      } else {
        v.alias_target = *target;
      }
    }
    return v;
  }

  std::string found_collection(const Value &v) const {
    if (v.alias_target) return v.alias_target->kind == AnchoredNode::Kind::sequence ? "sequence" : "map";
    return event_.type == YAML_SEQUENCE_START_EVENT ? "sequence" : "map";
  }

  Status read_value(Field field, NoteFrontmatter &out) {
    auto taken = take_value();
    if (!taken) return Unexpected(taken.error());
    const Value &v = *taken;
    const Position where = position();
    if (field == kMedia) return read_media(v, out.media);
    if (!v.scalar) {
      const char *expected = field == kSubstackId ? "i64" : field == kStatus ? "a note status" : "a string";
      return Unexpected("invalid type: " + found_collection(v) + ", expected " + expected + at(where));
    }
    const Scalar &s = *v.scalar;
    switch (field) {
      case kId:
        out.id = s.text;
        break;
      case kScheduledAt:
        out.scheduledAt = s.text;
        break;
      case kCreatedAt:
        out.createdAt = s.text;
        break;
      case kStatus: {
        const auto status = status_from_string(s.text);
        if (!status) return Unexpected(unknown_status_message(s.text) + at(where));
        out.status = *status;
        break;
      }
      case kPostedAt:
        out.postedAt = s.is_null() ? std::nullopt : std::optional(s.text);
        break;
      case kError:
        out.error = s.is_null() ? std::nullopt : std::optional(s.text);
        break;
      case kHash:
        out.contentHash = s.is_null() ? std::nullopt : std::optional(s.text);
        break;
      case kSubstackId: {
        if (s.is_null()) {
          out.substackId.reset();
          break;
        }
        auto id = read_i64(s);
        if (!id) return Unexpected(id.error() + at(where));
        out.substackId = *id;
        break;
      }
      case kMedia:
        break;
    }
    return {};
  }

  // Only a plain integer within the signed 64-bit range: a quoted number is a text and stays one.
  static std::expected<std::int64_t, std::string> read_i64(const Scalar &s) {
    const bool untyped = s.tag.empty() || s.tag == YAML_INT_TAG;
    const auto parsed =
        s.style == YAML_PLAIN_SCALAR_STYLE && untyped ? parse_integer_text(s.text) : std::nullopt;
    if (!parsed) return Unexpected("invalid type: " + describe(s) + ", expected i64");
    const auto value = fit_i64(*parsed);
    if (!value) return Unexpected("invalid type: integer `" + s.text + "` out of range, expected i64");
    return *value;
  }

  Status read_media(const Value &v, std::vector<std::string> &media) {
    const Position where = position();
    if (v.scalar) {
      const Scalar &s = *v.scalar;
      if (s.style == YAML_PLAIN_SCALAR_STYLE && s.tag.empty() && s.text.empty()) {
        media.clear();
        return {};
      }
      return Unexpected("invalid type: " + describe(s) + ", expected a sequence" + at(where));
    }
    if (v.alias_target) {
      if (v.alias_target->kind != AnchoredNode::Kind::sequence)
        return Unexpected("invalid type: map, expected a sequence" + at(where));
      if (!v.alias_target->scalar_items_only)
        return Unexpected("invalid type: collection item, expected a string" + at(where));
      media.clear();
      for (const auto &item : v.alias_target->items) {
        if (auto r = spend_alias_bytes(item->text.size() + 1); !r) return r;
        media.push_back(item->text);
      }
      return {};
    }
    if (event_.type != YAML_SEQUENCE_START_EVENT)
      return Unexpected("invalid type: map, expected a sequence" + at(where));

    std::optional<std::string> anchor;
    if (const auto *a = current_anchor()) anchor = anchor_name(a);
    auto node = std::make_shared<AnchoredNode>();
    node->kind = AnchoredNode::Kind::sequence;
    media.clear();
    for (;;) {
      if (auto r = next(); !r) return r;
      if (event_.type == YAML_SEQUENCE_END_EVENT) break;
      auto item = take_value();
      if (!item) return Unexpected(item.error());
      if (!item->scalar)
        return Unexpected("invalid type: " + found_collection(*item) + ", expected a string" +
                          at(position()));
      media.push_back(item->scalar->text);
      node->items.push_back(std::move(item->scalar));
    }
    if (anchor) anchors_[*anchor] = std::move(node);
    return {};
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  std::array<bool, kKeys.size()> seen_{};
  std::map<std::string, AnchoredPtr, std::less<>> anchors_;
  std::size_t alias_budget_;
};

// ---------------------------------------------------------------------------------------------------------
// Quick reader
//
// Listing a queue parses every note, and libyaml's scanner allocates for every token and event. Nearly all
// note files are in the writer's own simple form, which this reader takes in one pass without allocating
// more than the field texts. It accepts a strict subset of YAML and gives up on anything it does not fully
// understand, so a file it accepts means to libyaml exactly what it means here.

// Length of the UTF-8 character at `i` when it is one that libyaml's reader accepts and its scanner gives
// no meaning inside a one-line plain or single-quoted scalar; 0 for anything else, so the caller gives up.
// Left out: C1 controls, the line breaks U+0085, U+2028 and U+2029, the byte-order mark, non-characters.
std::size_t ordinary_wide_char(std::string_view t, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(t[i + k]) + 0u; };
  const unsigned lead = byte(0);
  std::size_t trail = 0;
  unsigned cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (t.size() - i <= trail) return 0;
  for (std::size_t k = 1; k <= trail; ++k) {
    const unsigned c = byte(k);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if ((trail == 2 && cp < 0x800) || (trail == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
      cp == 0xFFFE || cp == 0xFFFF)
    return 0;
  return trail + 1;
}

bool is_quick_ascii(char c) { return c >= 0x20 && c <= 0x7E; }

// The first character of a plain scalar may not be one of YAML's indicators.
bool is_indicator(char c) {
  return std::string_view("-?:,[]{}#&*!|>'\"%@`").find(c) != std::string_view::npos;
}

struct QuickScalar {
  std::string text;
  bool plain = true;
};

// One scalar that fills the rest of a line (`v` starts after the blanks that follow the indicator). None
// when the line holds anything but a lone plain or single-quoted scalar with optional trailing blanks.
std::optional<QuickScalar> quick_scalar(std::string_view v) {
  QuickScalar out;
  if (v.empty()) return out;
  if (v.front() == '\'') {
    out.plain = false;
    std::size_t i = 1;
    std::size_t run = 1;  // start of the bytes not yet copied
    for (;;) {
      if (i >= v.size()) return std::nullopt;  // no closing quote on this line
      const char c = v[i];
      if (c == '\'') {
        out.text.append(v, run, i - run);
        if (i + 1 < v.size() && v[i + 1] == '\'') {
          out.text.push_back('\'');
          i += 2;
          run = i;
          continue;
        }
        ++i;
        break;
      }
      if (is_quick_ascii(c)) {
        ++i;
      } else if (const std::size_t n = ordinary_wide_char(v, i)) {
        i += n;
      } else {
        return std::nullopt;
      }
    }
    for (; i < v.size(); ++i)
      if (v[i] != ' ') return std::nullopt;
    return out;
  }

  // A plain scalar: '-' may start one only before a character that is not a blank.
  if (is_indicator(v.front()) && !(v.front() == '-' && v.size() > 1 && v[1] != ' ')) return std::nullopt;
  std::size_t end = 0;  // one past the last character that is not a blank
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    // ": " or a final ':' would start a value, " #" a comment.
    if (c == ':' && (i + 1 == v.size() || v[i + 1] == ' ')) return std::nullopt;
    if (c == '#' && v[i - 1] == ' ') return std::nullopt;
    if (is_quick_ascii(c)) {
      ++i;
    } else if (const std::size_t n = ordinary_wide_char(v, i)) {
      i += n;
    } else {
      return std::nullopt;
    }
    end = i;
  }
  out.text.assign(v.data(), end);
  return out;
}

std::string_view skip_blanks(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

std::optional<std::size_t> quick_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (key == kKeys[i]) return i;
  return std::nullopt;
}

}  // namespace

std::optional<NoteFrontmatter> read_simple(std::string_view yaml) {
  // The writer's front matter begins right after the opening "---" with the end of that line.
  if (yaml.empty() || yaml.front() != '\n') return std::nullopt;
  NoteFrontmatter out;
  std::array<bool, kKeys.size()> seen{};
  std::size_t pos = 1;
  const auto next_line = [&]() -> std::optional<std::string_view> {
    const std::size_t eol = yaml.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = yaml.substr(pos, eol - pos);
    pos = eol + 1;
    return line;
  };
  while (pos < yaml.size()) {
    const auto line = next_line();
    if (!line) return std::nullopt;
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto field = quick_key(line->substr(0, colon));
    if (!field || seen[*field]) return std::nullopt;
    seen[*field] = true;
    std::string_view rest = line->substr(colon + 1);
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    rest = skip_blanks(rest);

    if (*field == kMedia) {
      if (rest == "[]") continue;
      if (!rest.empty()) return std::nullopt;
      // A block sequence at the key's own indentation, one "- item" line per element.
      while (yaml.substr(pos).starts_with("- ")) {
        const auto item_line = next_line();
        if (!item_line) return std::nullopt;
        const std::string_view item = skip_blanks(item_line->substr(2));
        if (item.empty()) return std::nullopt;
        auto value = quick_scalar(item);
        if (!value) return std::nullopt;
        out.media.push_back(std::move(value->text));
      }
      continue;
    }

    auto value = quick_scalar(rest);
    if (!value) return std::nullopt;
    const bool null = value->plain && is_null_word(value->text);
    switch (*field) {
      case kId:
        out.id = std::move(value->text);
        break;
      case kScheduledAt:
        out.scheduledAt = std::move(value->text);
        break;
      case kCreatedAt:
        out.createdAt = std::move(value->text);
        break;
      case kStatus: {
        const auto status = status_from_string(value->text);
        if (!status) return std::nullopt;
        out.status = *status;
        break;
      }
      case kPostedAt:
        if (!null) out.postedAt = std::move(value->text);
        break;
      case kError:
        if (!null) out.error = std::move(value->text);
        break;
      case kHash:
        if (!null) out.contentHash = std::move(value->text);
        break;
      case kSubstackId: {
        if (!value->plain) return std::nullopt;
        if (null) break;
        const auto parsed = parse_integer_text(value->text);
        const auto id = parsed ? fit_i64(*parsed) : std::nullopt;
        if (!id) return std::nullopt;
        out.substackId = *id;
        break;
      }
      case kMedia:
        break;
    }
  }
  for (Field f : {kId, kScheduledAt, kStatus, kCreatedAt})
    if (!seen[f]) return std::nullopt;
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Writer

int append_output(void *data, unsigned char *buffer, std::size_t size) {
  static_cast<std::string *>(data)->append(reinterpret_cast<const char *>(buffer), size);
  return 1;
}

bool contains_unicode_line_separator(std::string_view t) {
  return t.find("\xE2\x80\xA8") != std::string_view::npos || t.find("\xE2\x80\xA9") != std::string_view::npos;
}

yaml_scalar_style_t style_for(std::string_view text) {
  // libyaml takes U+2028 and U+2029 for printable line breaks and writes them raw: at the end of a literal
  // block that leaves the block without its final line feed, so the closing delimiter lands on the same line
  // and the file no longer reads. Escaped in double quotes they come back as they were.
  if (contains_unicode_line_separator(text)) return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  if (text.find('\n') != std::string_view::npos) return YAML_LITERAL_SCALAR_STYLE;
  if (needs_quotes_to_stay_text(text)) return YAML_SINGLE_QUOTED_SCALAR_STYLE;
  return YAML_ANY_SCALAR_STYLE;
}

class FrontmatterWriter {
 public:
  FrontmatterWriter() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, append_output, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~FrontmatterWriter() { yaml_emitter_delete(&emitter_); }
  FrontmatterWriter(const FrontmatterWriter &) = delete;
  FrontmatterWriter &operator=(const FrontmatterWriter &) = delete;

  std::expected<std::string, std::string> write(const NoteFrontmatter &fm) {
    yaml_event_t event;
    bool ok = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) && emit(event) &&
              yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1) && emit(event) &&
              yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_MAPPING_STYLE) &&
              emit(event);
    ok = ok && text_field("id", fm.id) && text_field("scheduledAt", fm.scheduledAt) && key("status") &&
         scalar(to_string(fm.status), YAML_PLAIN_SCALAR_STYLE) && key("media") &&
         yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_ANY_SEQUENCE_STYLE) &&
         emit(event);
    for (const auto &item : fm.media) ok = ok && text(item);
    ok = ok && yaml_sequence_end_event_initialize(&event) && emit(event) &&
         text_field("createdAt", fm.createdAt);
    if (fm.postedAt) ok = ok && text_field("postedAt", *fm.postedAt);
    if (fm.error) ok = ok && text_field("error", *fm.error);
    if (fm.substackId)
      ok = ok && key("substackId") && scalar(std::to_string(*fm.substackId), YAML_PLAIN_SCALAR_STYLE);
    if (fm.contentHash) ok = ok && text_field("contentHash", *fm.contentHash);
    ok = ok && yaml_mapping_end_event_initialize(&event) && emit(event) &&
         yaml_document_end_event_initialize(&event, 1) && emit(event) &&
         yaml_stream_end_event_initialize(&event) && emit(event);
    if (!ok) return Unexpected(message());
    return std::move(out_);
  }

 private:
  bool emit(yaml_event_t &event) {
    // The emitter owns the event from here on, also when it fails.
    return yaml_emitter_emit(&emitter_, &event) != 0;
  }

  bool scalar(std::string_view value, yaml_scalar_style_t style) {
    yaml_event_t event;
    // Initialisation fails only for text that is not UTF-8.
    if (!yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t *>(const_cast<char *>(value.data())),
                                      static_cast<int>(value.size()), 1, 1, style)) {
      invalid_text_ = true;
      return false;
    }
    return emit(event);
  }
  bool key(std::string_view name) { return scalar(name, YAML_ANY_SCALAR_STYLE); }
  bool text(std::string_view value) { return scalar(value, style_for(value)); }
  bool text_field(std::string_view name, std::string_view value) { return key(name) && text(value); }

  std::string message() const {
    if (invalid_text_) return "text is not valid UTF-8";
    if (emitter_.error == YAML_MEMORY_ERROR) return "out of memory";
    return emitter_.problem ? emitter_.problem : "unknown emitter error";
  }

  yaml_emitter_t emitter_{};
  std::string out_;
  bool invalid_text_ = false;
};

}  // namespace

bool needs_quotes_to_stay_text(std::string_view text) {
  return is_null_word(text) || is_bool_word(text) || is_int_word(text) || is_float_word(text) ||
         has_leading_zero(text);
}

std::expected<NoteFrontmatter, std::string> read_with_libyaml(std::string_view yaml) {
  return FrontmatterReader(yaml).read();
}

std::expected<NoteFrontmatter, std::string> read(std::string_view yaml) {
  if (auto quick = read_simple(yaml)) return std::move(*quick);
  return read_with_libyaml(yaml);
}

std::expected<std::string, std::string> emit(const NoteFrontmatter &frontmatter) {
  return FrontmatterWriter().write(frontmatter);
}

}  // namespace quenlark_core::yaml_frontmatter
