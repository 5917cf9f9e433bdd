/*
 * Turns RFC 3339 timestamps into milliseconds since the Unix epoch and a UTC offset. Both public
 * readers run the same full parse and pick one half of its result, so they accept the same inputs
 * and fail with the same messages. The parse walks a Scanner over the text from left to right,
 * stops at the first failure, and does the date arithmetic only once the whole text has been
 * checked.
 */
#include "ventrel/support/time.hpp"

#include <chrono>
#include <optional>

#include "ventrel/support/ascii.hpp"

namespace ventrel::time {

namespace {

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

struct Parsed {
  std::int64_t ms;
  std::int32_t offset_seconds;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Exactly n ASCII digits.
  Result<int> digits(std::size_t n) {
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ >= text_.size()) return fail(std::string(kTooShort));
      const char c = text_[pos_];
      if (!ascii::is_digit(c)) return fail(std::string(kInvalid));
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Status expect(std::string_view allowed) {
    if (pos_ >= text_.size()) return fail(std::string(kTooShort));
    if (allowed.find(text_[pos_]) == std::string_view::npos) return fail(std::string(kInvalid));
    ++pos_;
    return {};
  }

  [[nodiscard]] std::optional<char> peek() const {
    return pos_ < text_.size() ? std::optional(text_[pos_]) : std::nullopt;
  }
  void advance() { ++pos_; }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; parse() checks the month first.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Expands to several statements and declares two names, so it cannot be the unbraced body of an
// `if`.
#define TRY_ASSIGN(var, expr)                            \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const auto var = *var##_r

#define TRY(expr) \
  if (auto s_ = (expr); !s_) return std::unexpected(s_.error())

Result<Parsed> parse(std::string_view text) {
  Scanner s(text);
  const auto out_of_range = [] { return fail(std::string(kOutOfRange)); };
  TRY_ASSIGN(year, s.digits(4));
  TRY(s.expect("-"));
  TRY_ASSIGN(month, s.digits(2));
  if (month < 1 || month > 12) return out_of_range();
  TRY(s.expect("-"));
  TRY_ASSIGN(day, s.digits(2));
  if (day < 1 || day > 31) return out_of_range();
  TRY(s.expect("Tt "));
  TRY_ASSIGN(hour, s.digits(2));
  if (hour > 23) return out_of_range();
  TRY(s.expect(":"));
  TRY_ASSIGN(minute, s.digits(2));
  if (minute > 59) return out_of_range();
  TRY(s.expect(":"));
  TRY_ASSIGN(second, s.digits(2));
  // Second 60 is accepted for leap seconds and carries over: 23:59:60 gives the same instant as
  // 00:00:00 of the next day.
  if (second > 60) return out_of_range();
  int millis = 0;
  if (s.peek() == '.') {
    s.advance();
    std::size_t count = 0;
    while (s.peek() && ascii::is_digit(*s.peek())) {
      // Digits past the third are read but dropped, not rounded: .1239 gives 123.
      if (count < 3) millis = millis * 10 + (*s.peek() - '0');
      ++count;
      s.advance();
    }
    if (count == 0) return s.at_end() ? fail(std::string(kTooShort)) : fail(std::string(kInvalid));
    // Scales short fractions up to milliseconds: .5 is read as 5 and becomes 500.
    for (; count < 3; ++count) millis *= 10;
  }
  std::int32_t offset = 0;
  const auto sign = s.peek();
  if (!sign) return fail(std::string(kTooShort));
  if (*sign == 'Z' || *sign == 'z') {
    s.advance();
  } else if (*sign == '+' || *sign == '-') {
    s.advance();
    TRY_ASSIGN(oh, s.digits(2));
    TRY(s.expect(":"));
    TRY_ASSIGN(om, s.digits(2));
    if (oh > 23 || om > 59) return out_of_range();
    offset = (oh * 3600 + om * 60) * (*sign == '-' ? -1 : 1);
  } else {
    return fail(std::string(kInvalid));
  }
  if (!s.at_end()) return fail(std::string(kTooLong));
  // Checked after the syntax, so 2023-02-30 with trailing text reports the trailing text rather
  // than the range.
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return out_of_range();
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time is ahead of UTC by the offset, hence the subtraction: 12:00+02:00 is 10:00 UTC.
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Parsed{seconds * 1000 + millis, offset};
}

#undef TRY
#undef TRY_ASSIGN

}  // namespace

// Counts years from March, so a leap day falls at the year's end and the month formula needs no
// leap case. Years are grouped in 400-year eras of 146097 days, with the division adjusted to
// round down for negative years. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->ms;
}

Result<std::int32_t> rfc3339_offset_seconds(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->offset_seconds;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ventrel::time
