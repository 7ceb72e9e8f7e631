/*
 * Chooses the instant at which a note goes out and decides whether a time is due or a file stale.
 * resolve_schedule_time_with_existing takes an explicit time first, then a hint word, then the
 * current time; hints and crowded or night-time defaults go through search_window to
 * find_best_slot, which aims for the middle of the widest gap between existing instants.
 * Arithmetic runs on UTC nanoseconds, while dates and hours are taken from local readings so that
 * clock changes do not shift the day. The lower-casing code serves to match hint words without a
 * locale.
 */
#include "quenlark_core/scheduling.hpp"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace quenlark_core::scheduling {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// ---- instant arithmetic ----

// Saturates instead of overflowing; only absurd inputs come near the ends of the clock's range.
SysNanos plus(SysNanos t, nanoseconds d) {
  std::int64_t sum = 0;
  // An addition can overflow only when both operands have the same sign, so the sign of d tells
  // which end of the range was passed.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? SysNanos::max() : SysNanos::min();
  }
  return SysNanos{nanoseconds{sum}};
}

// The sum goes through to_local again instead of keeping t's offset, because the new instant may
// lie beyond a clock change. A negative d moves backwards, which days_ahead relies on.
Instant later(const Instant &t, nanoseconds d) { return to_local(plus(t.utc, d)); }

// b − a in whole seconds, fractions dropped toward zero, without overflowing for far-apart instants.
std::int64_t whole_seconds_between(SysNanos a, SysNanos b) {
  // Splits into seconds rounded down and a remainder of 0 to 999,999,999, so -1 ns becomes -1 s
  // and 999,999,999 ns. Seconds are small enough that their difference cannot overflow, which a
  // direct subtraction of nanoseconds could.
  const auto split = [](SysNanos t) {
    const std::int64_t n = t.time_since_epoch().count();
    std::int64_t s = n / NANOS_PER_SECOND;
    std::int64_t r = n % NANOS_PER_SECOND;
    if (r < 0) {
      s -= 1;
      r += NANOS_PER_SECOND;
    }
    return std::pair{s, r};
  };
  const auto [as, an] = split(a);
  const auto [bs, bn] = split(b);
  std::int64_t diff = bs - as;
  const std::int64_t rest = bn - an;
  // Rounding both sides down can leave the difference one too far from zero. From 0.9 s to 2.1 s
  // the seconds give 2 and the rest is negative, so the result is 1; the reverse direction gives
  // -2 and a positive rest, so -1.
  if (diff > 0 && rest < 0) diff -= 1;
  if (diff < 0 && rest > 0) diff += 1;
  return diff;
}

date::local_days local_date(const Instant &t) { return date::floor<days>(local_reading(t.utc)); }

struct Window {
  Instant start;
  Instant end;
};

// The base instant k days on. now + k × 24 hours is the rule, but across a clock change it lands on
// the wrong local date (24 hours after 00:30 on a 25-hour day is still that day; 24 hours after 23:30
// before a 23-hour day is the day after it), so it is moved by the wall-clock difference onto the
// k-th following local date.
Instant days_ahead(const Instant &now, int k) {
  Instant base = later(now, ONE_DAY * k);
  const date::local_days target = local_date(now) + days{k};
  const LocalNanos reading = local_reading(base.utc);
  if (date::floor<days>(reading) != target) {
    const LocalNanos now_reading = local_reading(now.utc);
    // The same wall-clock time on the target date. At 00:30 on a 25-hour day, base reads 23:30 of
    // that day, wanted is 00:30 of the next, and the shift is one hour forward.
    const LocalNanos wanted = LocalNanos{target} + (now_reading - date::floor<days>(now_reading));
    const Instant moved = later(base, wanted - reading);
    // The shift can itself cross a clock change, so the moved instant is kept only if it really
    // falls on the target date.
    if (local_date(moved) == target) base = moved;
  }
  return base;
}

// set_time hands back base itself when the wanted hour has no unique local reading, so on such a
// day an edge of the window can be base.
Window day_window(const Instant &base) {
  return {set_time(base, DAY_WINDOW_START_HOUR, 0), set_time(base, DAY_WINDOW_END_HOUR, 0)};
}

Window next_day_window(const Instant &now) { return day_window(days_ahead(now, 1)); }

// Raises the start to now so that the search does not begin in the past. A window already over is
// replaced by the next day's daytime window, whatever the hint was: "morning" asked at 14:00
// becomes 14:00 to 11:00, is empty, and moves on. The existing instants must be in ascending
// order, since find_best_slot depends on it.
std::expected<Instant, std::string> search_window(Window window, const Instant &now,
                                                  std::span<const Instant> sorted_existing) {
  if (window.start < now) window.start = now;
  if (!(window.start < window.end)) window = next_day_window(now);
  return find_best_slot(window.start, window.end, sorted_existing);
}

// ---- lower-casing ----

// The simple lower-case mappings of Unicode 14 (every letter whose lower case is one code point),
// kept as ranges so no locale or ICU is needed. `alternate` ranges map only the code points of the same
// parity as `first` (upper/lower pairs side by side).
struct CaseRange {
  char32_t first;
  char32_t last;
  // Signed because some lower-case forms have smaller code points: 0x0178 with -121 gives 0x00FF.
  std::int32_t delta;
  // With first 0x0100 and delta 1, 0x0100 maps to 0x0101, while 0x0101 has the other parity and
  // stays.
  bool alternate;
};

// Must stay sorted by `first` and free of overlaps, because simple_lower does a binary search and
// looks at a single candidate range.
constexpr std::array CASE_RANGES = std::to_array<CaseRange>({
    {0x0041, 0x005A, 32, false},     {0x00C0, 0x00D6, 32, false},     {0x00D8, 0x00DE, 32, false},
    {0x0100, 0x012F, 1, true},       {0x0132, 0x0137, 1, true},       {0x0139, 0x0148, 1, true},
    {0x014A, 0x0177, 1, true},       {0x0178, 0x0178, -121, false},   {0x0179, 0x017E, 1, true},
    {0x0181, 0x0181, 210, false},    {0x0182, 0x0185, 1, true},       {0x0186, 0x0186, 206, false},
    {0x0187, 0x0187, 1, false},      {0x0189, 0x018A, 205, false},    {0x018B, 0x018B, 1, false},
    {0x018E, 0x018E, 79, false},     {0x018F, 0x018F, 202, false},    {0x0190, 0x0190, 203, false},
    {0x0191, 0x0191, 1, false},      {0x0193, 0x0193, 205, false},    {0x0194, 0x0194, 207, false},
    {0x0196, 0x0196, 211, false},    {0x0197, 0x0197, 209, false},    {0x0198, 0x0198, 1, false},
    {0x019C, 0x019C, 211, false},    {0x019D, 0x019D, 213, false},    {0x019F, 0x019F, 214, false},
    {0x01A0, 0x01A5, 1, true},       {0x01A6, 0x01A6, 218, false},    {0x01A7, 0x01A7, 1, false},
    {0x01A9, 0x01A9, 218, false},    {0x01AC, 0x01AC, 1, false},      {0x01AE, 0x01AE, 218, false},
    {0x01AF, 0x01AF, 1, false},      {0x01B1, 0x01B2, 217, false},    {0x01B3, 0x01B6, 1, true},
    {0x01B7, 0x01B7, 219, false},    {0x01B8, 0x01B8, 1, false},      {0x01BC, 0x01BC, 1, false},
    {0x01C4, 0x01C4, 2, false},      {0x01C5, 0x01C5, 1, false},      {0x01C7, 0x01C7, 2, false},
    {0x01C8, 0x01C8, 1, false},      {0x01CA, 0x01CA, 2, false},      {0x01CB, 0x01DC, 1, true},
    {0x01DE, 0x01EF, 1, true},       {0x01F1, 0x01F1, 2, false},      {0x01F2, 0x01F2, 1, false},
    {0x01F4, 0x01F4, 1, false},      {0x01F6, 0x01F6, -97, false},    {0x01F7, 0x01F7, -56, false},
    {0x01F8, 0x021F, 1, true},       {0x0220, 0x0220, -130, false},   {0x0222, 0x0233, 1, true},
    {0x023A, 0x023A, 10795, false},  {0x023B, 0x023B, 1, false},      {0x023D, 0x023D, -163, false},
    {0x023E, 0x023E, 10792, false},  {0x0241, 0x0241, 1, false},      {0x0243, 0x0243, -195, false},
    {0x0244, 0x0244, 69, false},     {0x0245, 0x0245, 71, false},     {0x0246, 0x024F, 1, true},
    {0x0370, 0x0373, 1, true},       {0x0376, 0x0376, 1, false},      {0x037F, 0x037F, 116, false},
    {0x0386, 0x0386, 38, false},     {0x0388, 0x038A, 37, false},     {0x038C, 0x038C, 64, false},
    {0x038E, 0x038F, 63, false},     {0x0391, 0x03A1, 32, false},     {0x03A3, 0x03AB, 32, false},
    {0x03CF, 0x03CF, 8, false},      {0x03D8, 0x03EF, 1, true},       {0x03F4, 0x03F4, -60, false},
    {0x03F7, 0x03F7, 1, false},      {0x03F9, 0x03F9, -7, false},     {0x03FA, 0x03FA, 1, false},
    {0x03FD, 0x03FF, -130, false},   {0x0400, 0x040F, 80, false},     {0x0410, 0x042F, 32, false},
    {0x0460, 0x0481, 1, true},       {0x048A, 0x04BF, 1, true},       {0x04C0, 0x04C0, 15, false},
    {0x04C1, 0x04CE, 1, true},       {0x04D0, 0x052F, 1, true},       {0x0531, 0x0556, 48, false},
    {0x10A0, 0x10C5, 7264, false},   {0x10C7, 0x10C7, 7264, false},   {0x10CD, 0x10CD, 7264, false},
    {0x13A0, 0x13EF, 38864, false},  {0x13F0, 0x13F5, 8, false},      {0x1C90, 0x1CBA, -3008, false},
    {0x1CBD, 0x1CBF, -3008, false},  {0x1E00, 0x1E95, 1, true},       {0x1E9E, 0x1E9E, -7615, false},
    {0x1EA0, 0x1EFF, 1, true},       {0x1F08, 0x1F0F, -8, false},     {0x1F18, 0x1F1D, -8, false},
    {0x1F28, 0x1F2F, -8, false},     {0x1F38, 0x1F3F, -8, false},     {0x1F48, 0x1F4D, -8, false},
    {0x1F59, 0x1F5F, -8, true},      {0x1F68, 0x1F6F, -8, false},     {0x1F88, 0x1F8F, -8, false},
    {0x1F98, 0x1F9F, -8, false},     {0x1FA8, 0x1FAF, -8, false},     {0x1FB8, 0x1FB9, -8, false},
    {0x1FBA, 0x1FBB, -74, false},    {0x1FBC, 0x1FBC, -9, false},     {0x1FC8, 0x1FCB, -86, false},
    {0x1FCC, 0x1FCC, -9, false},     {0x1FD8, 0x1FD9, -8, false},     {0x1FDA, 0x1FDB, -100, false},
    {0x1FE8, 0x1FE9, -8, false},     {0x1FEA, 0x1FEB, -112, false},   {0x1FEC, 0x1FEC, -7, false},
    {0x1FF8, 0x1FF9, -128, false},   {0x1FFA, 0x1FFB, -126, false},   {0x1FFC, 0x1FFC, -9, false},
    {0x2126, 0x2126, -7517, false},  {0x212A, 0x212A, -8383, false},  {0x212B, 0x212B, -8262, false},
    {0x2132, 0x2132, 28, false},     {0x2160, 0x216F, 16, false},     {0x2183, 0x2183, 1, false},
    {0x24B6, 0x24CF, 26, false},     {0x2C00, 0x2C2F, 48, false},     {0x2C60, 0x2C60, 1, false},
    {0x2C62, 0x2C62, -10743, false}, {0x2C63, 0x2C63, -3814, false},  {0x2C64, 0x2C64, -10727, false},
    {0x2C67, 0x2C6C, 1, true},       {0x2C6D, 0x2C6D, -10780, false}, {0x2C6E, 0x2C6E, -10749, false},
    {0x2C6F, 0x2C6F, -10783, false}, {0x2C70, 0x2C70, -10782, false}, {0x2C72, 0x2C72, 1, false},
    {0x2C75, 0x2C75, 1, false},      {0x2C7E, 0x2C7F, -10815, false}, {0x2C80, 0x2CE3, 1, true},
    {0x2CEB, 0x2CEE, 1, true},       {0x2CF2, 0x2CF2, 1, false},      {0xA640, 0xA66D, 1, true},
    {0xA680, 0xA69B, 1, true},       {0xA722, 0xA72F, 1, true},       {0xA732, 0xA76F, 1, true},
    {0xA779, 0xA77C, 1, true},       {0xA77D, 0xA77D, -35332, false}, {0xA77E, 0xA787, 1, true},
    {0xA78B, 0xA78B, 1, false},      {0xA78D, 0xA78D, -42280, false}, {0xA790, 0xA793, 1, true},
    {0xA796, 0xA7A9, 1, true},       {0xA7AA, 0xA7AA, -42308, false}, {0xA7AB, 0xA7AB, -42319, false},
    {0xA7AC, 0xA7AC, -42315, false}, {0xA7AD, 0xA7AD, -42305, false}, {0xA7AE, 0xA7AE, -42308, false},
    {0xA7B0, 0xA7B0, -42258, false}, {0xA7B1, 0xA7B1, -42282, false}, {0xA7B2, 0xA7B2, -42261, false},
    {0xA7B3, 0xA7B3, 928, false},    {0xA7B4, 0xA7C3, 1, true},       {0xA7C4, 0xA7C4, -48, false},
    {0xA7C5, 0xA7C5, -42307, false}, {0xA7C6, 0xA7C6, -35384, false}, {0xA7C7, 0xA7CA, 1, true},
    {0xA7D0, 0xA7D0, 1, false},      {0xA7D6, 0xA7D9, 1, true},       {0xA7F5, 0xA7F5, 1, false},
    {0xFF21, 0xFF3A, 32, false},     {0x10400, 0x10427, 40, false},   {0x104B0, 0x104D3, 40, false},
    {0x10570, 0x1057A, 39, false},   {0x1057C, 0x1058A, 39, false},   {0x1058C, 0x10592, 39, false},
    {0x10594, 0x10595, 39, false},   {0x10C80, 0x10CB2, 64, false},   {0x118A0, 0x118BF, 32, false},
    {0x16E40, 0x16E5F, 32, false},   {0x1E900, 0x1E921, 34, false},
});

// upper_bound finds the first range that starts beyond c, so the one before it is the only range
// that can hold c. For 0x005B that is 0x0041 to 0x005A; c lies past its end and comes back
// unchanged.
char32_t simple_lower(char32_t c) {
  const auto it = std::upper_bound(CASE_RANGES.begin(), CASE_RANGES.end(), c,
                                   [](char32_t value, const CaseRange &r) { return value < r.first; });
  // Below the first range there is no previous element, and std::prev would step out of the table.
  if (it == CASE_RANGES.begin()) return c;
  const CaseRange &r = *std::prev(it);
  if (c > r.last || (r.alternate && (c - r.first) % 2 != 0)) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

// Characters that the sigma rule in to_lower looks through when it searches for a neighbouring
// letter, such as apostrophes, full stops and combining marks.
bool is_case_ignorable(char32_t c) {
  return c == U'\'' || c == U'.' || c == U':' || c == U'^' || c == U'`' || c == 0x00A8 || c == 0x00AD ||
         c == 0x00AF || c == 0x00B4 || c == 0x00B7 || c == 0x00B8 || (c >= 0x02B0 && c <= 0x036F) ||
         c == 0x0374 || c == 0x0375 || c == 0x037A || c == 0x0384 || c == 0x0385 || c == 0x0387 ||
         (c >= 0x0483 && c <= 0x0489) || c == 0x2018 || c == 0x2019 || c == 0x2024 || c == 0x2027 ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_cased(char32_t c) {
  // The ignorable test comes first so that a character in both sets is skipped over and does not
  // count as a letter.
  if (is_case_ignorable(c)) return false;
  // 0x0130 is named separately because the range table has no entry for it; to_lower expands it to
  // two code points. The tests below catch letters that have no lower-case mapping, lower-case
  // ones above all.
  if (simple_lower(c) != c || c == 0x0130) return true;
  return (c >= U'a' && c <= U'z') || c == 0x00AA || c == 0x00B5 || c == 0x00BA ||
         (c >= 0x00DF && c <= 0x00FF && c != 0x00F7) || (c >= 0x0100 && c <= 0x02AF) ||
         (c >= 0x0370 && c <= 0x03FF) || (c >= 0x0400 && c <= 0x052F) || (c >= 0x0560 && c <= 0x0588) ||
         (c >= 0x10D0 && c <= 0x10FF) || (c >= 0x1D00 && c <= 0x1DBF) || (c >= 0x1E00 && c <= 0x1FFF) ||
         (c >= 0x2C00 && c <= 0x2D2F) || (c >= 0xA640 && c <= 0xA7FF) || (c >= 0xAB70 && c <= 0xABBF) ||
         (c >= 0xFF41 && c <= 0xFF5A);
}

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself and is written
// back unchanged.
struct CodePoint {
  char32_t value;
  // A view into the text given to decode, so that text must outlive the decoded points.
  std::string_view bytes;
  bool valid;
};

// Malformed input does not fail: each byte that cannot begin a valid sequence becomes its own
// entry with value 0 and `valid` false, so joining all `bytes` gives back the input exactly.
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes. It rejects overlong forms: 0xC0 0xAF decodes
    // to 0x2F, which is below 0x80.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    }
    // A length still 0 means that the byte is a stray continuation byte or no lead byte at all.
    // The size test keeps the loop below from reading past the end.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      // Each continuation byte adds six bits: 0xC3 0x84 gives 3 << 6 | 4, which is 0xC4.
      value = (value << 6) | (next & 0x3F);
    }
    // Surrogates and values above 0x10FFFF fit the bit pattern but are not characters, so they are
    // turned away here.
    valid = valid && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    // Only the lead byte is given up; decoding resumes at the very next byte, which may start a
    // valid character.
    if (!valid) length = 1;
    out.push_back({valid ? value : 0, text.substr(i, length), valid});
    i += length;
  }
  return out;
}

// Appends c as UTF-8 in the shortest form: 0x0307 becomes 0xCC 0x87. It does no range check, so c
// must be a valid code point, as decoded and mapped values are.
void encode(char32_t c, std::string &out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Full lower-casing in the sense of the Unicode default case conversion: the simple mappings above,
// plus the two context rules that matter here: capital I with dot above becomes i and a combining dot,
// and a capital sigma that ends a word becomes the final form.
std::string to_lower(std::string_view text) {
  const std::vector<CodePoint> points = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const CodePoint &p = points[i];
    // Raw bytes are copied before any mapping, since their value field is a mere 0.
    if (!p.valid) {
      out += p.bytes;
      continue;
    }
    if (p.value == 0x0130) {
      encode(U'i', out);
      encode(0x0307, out);
      continue;
    }
    if (p.value == 0x03A3) {
      const auto cased_at = [&](std::size_t k) { return points[k].valid && is_cased(points[k].value); };
      const auto ignorable_at = [&](std::size_t k) {
        return points[k].valid && is_case_ignorable(points[k].value);
      };
      // Steps left over ignorable characters to the nearest one that matters; the index stays one
      // past it so that 0 can mean the start of the text. The search to the right below mirrors
      // this.
      std::size_t before = i;
      while (before > 0 && ignorable_at(before - 1)) --before;
      const bool after_letter = before > 0 && cased_at(before - 1);
      std::size_t after = i + 1;
      while (after < points.size() && ignorable_at(after)) ++after;
      const bool before_letter = after < points.size() && cased_at(after);
      // The final form needs a letter before and none after. A capital sigma standing alone has no
      // letter before it and therefore gets the ordinary form 0x03C3.
      encode(after_letter && !before_letter ? 0x03C2 : 0x03C3, out);
      continue;
    }
    encode(simple_lower(p.value), out);
  }
  return out;
}

// One hint word with the local window it stands for. The name must be lower case, because it is
// compared with the output of to_lower.
struct Hint {
  std::string_view name;
  int start_hour;
  int start_minute;
  int end_hour;
  int end_minute;
  int days_ahead;  // -1: a weekday, worked out from the name's position
};

// Names are compared whole, so "late night" matches neither of its words. Hours and minutes must
// stay within 23 and 59, or set_time ignores them and returns its base; hence windows that run to
// the end of the day stop at 23:59.
constexpr std::array HINTS = std::to_array<Hint>({
    {"morning", 8, 0, 11, 0, 0},
    {"lunch", 11, 30, 13, 0, 0},
    {"lunchtime", 11, 30, 13, 0, 0},
    {"afternoon", 13, 0, 17, 0, 0},
    {"evening", 17, 0, 21, 0, 0},
    {"tonight", 19, 0, 23, 0, 0},
    {"late", 21, 0, 23, 59, 0},
    {"night", 21, 0, 23, 59, 0},
    {"tomorrow", DAY_WINDOW_START_HOUR, 0, DAY_WINDOW_END_HOUR, 0, 1},
});

// Starts with Monday so that a position equals the ISO weekday number minus one, as the weekday
// branch of resolve_schedule_time_with_existing assumes.
constexpr std::array<std::string_view, 7> WEEKDAYS = {"monday", "tuesday",  "wednesday", "thursday",
                                                      "friday", "saturday", "sunday"};

}  // namespace

// A file time in the future counts as zero elapsed, and a span too long for 64 bits as the largest
// value. The comparison is strict on whole milliseconds: with a threshold of 1000, an age of
// 1000.9 ms is cut to 1000 and is not stale, while 1001 ms is.
bool is_stale_at(SysNanos file_time, SysNanos now, std::int64_t threshold_ms) {
  std::int64_t elapsed_ms = 0;
  if (file_time < now) {
    std::int64_t elapsed_ns = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), file_time.time_since_epoch().count(),
                               &elapsed_ns)) {
      elapsed_ms = std::numeric_limits<std::int64_t>::max();
    } else {
      elapsed_ms = elapsed_ns / 1'000'000;
    }
  }
  return elapsed_ms > threshold_ms;
}

// Tries RFC 3339, then the offset-less form with seconds, then the one with minutes. Text that
// fits none is reported as not due, so an unreadable schedule does not trigger anything.
bool is_past_trigger_time_at(std::string_view scheduled_at, SysNanos now, std::int64_t grace_minutes) {
  SysNanos time;
  if (const auto instant = parse_rfc3339(scheduled_at)) {
    time = instant->utc;
  } else {
    // Offset-less texts count as UTC here, so the publish test never depends on the machine's zone.
    auto naive = parse_naive_seconds(scheduled_at);
    if (!naive) naive = parse_naive_minutes(scheduled_at);
    if (!naive) return false;
    time = SysNanos{naive->time_since_epoch()};
  }
  return is_past_instant_at(time, now, grace_minutes);
}

// The limit is inclusive: with a grace of 5 minutes, a time of 12:00 counts as past from 12:05:00
// exactly. A negative grace moves the limit before the time itself.
bool is_past_instant_at(SysNanos time, SysNanos now, std::int64_t grace_minutes) {
  std::int64_t grace_ns = 0;
  std::int64_t due = 0;
  if (__builtin_mul_overflow(grace_minutes, std::int64_t{60} * NANOS_PER_SECOND, &grace_ns) ||
      __builtin_add_overflow(time.time_since_epoch().count(), grace_ns, &due)) {
    // Past the end of the clock's range: never reached, or (a huge negative grace) long since.
    return grace_minutes < 0;
  }
  return now.time_since_epoch().count() >= due;
}

// Takes the minutes from the sub-second part of the clock, so equal inputs can give different
// results. The mask cannot yield more than MAX_ODD_OFFSET_MINUTES, but it reaches each value from
// 0 up to it only while that constant is one less than a power of two.
Instant add_odd_offset(const Instant &t) {
  const std::int64_t ticks = clock_now().time_since_epoch().count();
  const std::int64_t odd = ticks < 0 ? 0 : (ticks % NANOS_PER_SECOND) & MAX_ODD_OFFSET_MINUTES;
  return later(t, minutes{odd});
}

// Keeps the local date of t and replaces the time of day, dropping seconds. Returns t unchanged
// for an hour or minute out of range and for a local time that does not resolve to exactly one
// instant, so callers cannot tell a refusal from a match.
Instant set_time(const Instant &t, int hour, int minute) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return t;
  const LocalResolution r = resolve_local(LocalNanos{local_date(t)} + hours{hour} + minutes{minute});
  return r.kind == LocalKind::unique ? r.instant : t;
}

// Cuts the window at the existing instants inside it and places the result in the middle of the
// widest piece. If no piece reaches MIN_GAP, it falls back to a fixed distance after the last
// existing instant, and it fails only when that too would reach the end. `existing` must be
// ascending.
std::expected<Instant, std::string> find_best_slot(const Instant &start, const Instant &end,
                                                   std::span<const Instant> existing) {
  std::vector<Instant> points;
  points.reserve(existing.size() + 2);
  points.push_back(start);
  for (const Instant &e : existing) {
    // Instants on or outside the edges are left out; the edges themselves are already points.
    if (start < e && e < end) points.push_back(e);
  }
  points.push_back(end);
  std::stable_sort(points.begin(), points.end());

  // Stands as the answer when no gap qualifies and there is nothing in the window to follow.
  Instant best = later(start, NOW_DELAY);
  std::int64_t best_gap = 0;
  const std::int64_t min_gap_seconds = std::chrono::duration_cast<seconds>(MIN_GAP).count();
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const std::int64_t s = whole_seconds_between(points[i].utc, points[i + 1].utc);
    const std::int64_t m = s / 60;
    // The strict comparison on whole minutes keeps the earliest of equally wide gaps. Points at
    // 9:00, 11:00 and 17:00 give 120 and 360 minutes; if 360 reaches MIN_GAP, the best is 11:00
    // plus 180 minutes, 14:00.
    if (s >= min_gap_seconds && m > best_gap) {
      best = later(points[i], minutes{m / 2});
      best_gap = m;
    }
  }
  // best_gap counts minutes, so comparing it with MIN_GAP.count() is right only while MIN_GAP is a
  // duration in minutes.
  if (best_gap >= MIN_GAP.count() || existing.empty()) return add_odd_offset(best);

  const Instant *latest = nullptr;
  for (const Instant &e : existing) {
    // Each match overwrites the one before, so the result is the latest only because the input is
    // ascending. An instant equal to the start counts here, though it added no point above.
    if (!(e < start) && e < end) latest = &e;
  }
  if (latest == nullptr) return add_odd_offset(best);

  const Instant candidate = later(*latest, FALLBACK_AFTER_LAST);
  if (candidate < end) return add_odd_offset(candidate);
  return std::unexpected(std::string(NO_SLOT_ERROR));
}

std::expected<Instant, std::string> resolve_schedule_time_with_existing(std::optional<std::string_view> at,
                                                                        std::optional<std::string_view> when,
                                                                        const Instant &now,
                                                                        std::span<const Instant> existing) {
  // An explicit time wins over a hint and is returned as written, with no odd offset, window or
  // comparison with the existing instants.
  if (at) {
    if (const auto instant = parse_rfc3339(*at)) return *instant;
    auto naive = parse_naive_seconds(*at);
    if (!naive) naive = parse_naive_minutes(*at);
    if (naive) {
      const LocalResolution r = resolve_local(*naive);
      if (r.kind == LocalKind::unique) return r.instant;
      // A local time that does not resolve to one instant is read as UTC instead of being refused.
      return to_local(SysNanos{naive->time_since_epoch()});
    }
    return std::unexpected("Invalid date: \"" + std::string(*at) + "\"");
  }

  // A sorted copy, because the caller's span is read-only and its order is not promised, while the
  // slot search needs ascending instants.
  std::vector<Instant> sorted(existing.begin(), existing.end());
  std::stable_sort(sorted.begin(), sorted.end());

  if (when) {
    const std::string hint = to_lower(*when);
    // Answers at once, without looking at the existing instants.
    if (hint == "now") return add_odd_offset(later(now, NOW_DELAY));

    Window window;
    if (const auto it =
            std::find_if(HINTS.begin(), HINTS.end(), [&](const Hint &h) { return h.name == hint; });
        it != HINTS.end()) {
      const Instant base = it->days_ahead == 0 ? now : days_ahead(now, it->days_ahead);
      window = {set_time(base, it->start_hour, it->start_minute),
                set_time(base, it->end_hour, it->end_minute)};
    } else if (const auto day = std::find(WEEKDAYS.begin(), WEEKDAYS.end(), hint); day != WEEKDAYS.end()) {
      const int named = static_cast<int>(day - WEEKDAYS.begin());
      const int today = static_cast<int>(date::weekday{local_date(now)}.iso_encoding()) - 1;
      // The extra + 7 keeps the remainder from being negative. On a Wednesday (2), "monday" (0)
      // gives -2, then 5, and five days on is Monday.
      int k = ((named - today) % 7 + 7) % 7;
      if (k <= 1) k = 1;
      window = day_window(days_ahead(now, k));
    } else {
      return std::unexpected(
          "Unknown --when value: \"" + hint +
          "\". Use: morning, afternoon, evening, tonight, tomorrow, monday\u2013sunday, now");
    }
    return search_window(window, now, sorted);
  }

  const LocalNanos reading = local_reading(now.utc);
  // Wall-clock time since local midnight, so the comparison with the window hours holds on days
  // with a clock change as well.
  const auto time_of_day = reading - date::floor<days>(reading);
  // The start hour is inside the window and the end hour is outside. Before and after it alike,
  // the search moves to the window of the next local date.
  if (time_of_day < hours{DAY_WINDOW_START_HOUR} || time_of_day >= hours{DAY_WINDOW_END_HOUR}) {
    return search_window(next_day_window(now), now, sorted);
  }
  const std::int64_t closeness = std::chrono::duration_cast<seconds>(CLOSENESS).count();
  // Looks both ways from now; an instant exactly CLOSENESS away does not count. With nothing near,
  // the note simply goes out after NOW_DELAY.
  const bool crowded = std::any_of(sorted.begin(), sorted.end(), [&](const Instant &e) {
    const std::int64_t s = whole_seconds_between(now.utc, e.utc);
    return s < closeness && s > -closeness;
  });
  if (crowded) return search_window({now, set_time(now, DAY_WINDOW_END_HOUR, 0)}, now, sorted);
  return add_odd_offset(later(now, NOW_DELAY));
}

// Reads an offset-less time in the local zone, unlike is_past_trigger_time_at, which takes it as
// UTC. Text that does not parse, or a reading without a single instant, gives nullopt.
std::optional<Instant> parse_existing_time(std::string_view scheduled_at) {
  if (const auto instant = parse_rfc3339(scheduled_at)) return instant;
  if (const auto naive = parse_naive_seconds(scheduled_at)) {
    const LocalResolution r = resolve_local(*naive);
    if (r.kind == LocalKind::unique) return r.instant;
  }
  return std::nullopt;
}

}  // namespace quenlark_core::scheduling
