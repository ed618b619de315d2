#include "cli/args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <string_view>
#include <vector>

Args args;

namespace {

// Each unreadable value falls back to the field's default, so the defaults live in the
// records alone.
const Args defaults;

// The decimal separator is "." whatever the user's locale. A private C locale object gives
// strtod that rule without touching the process's global locale.
locale_t posixLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
  return c;
}

bool isSpace(char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number must be the whole value: strtod would skip leading white space and stop at
// trailing junk, and either would let a mistyped value pass for a number.
// A value beyond a double's range reads as strtod gives it (ERANGE is not consulted):
// 1e400 is infinity and 1e-400 is zero, the nearest thing to what was typed; the modes cope
// with values that are not finite.
std::optional<double> number(const std::string& text) {
  if (text.empty() || isSpace(text.front())) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, posixLocale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// An optional sign, then ASCII digits only, within int64. from_chars takes "-" but not "+"
// and stops quietly at the first non-digit, so the shape is checked first.
std::optional<std::int64_t> integer(std::string_view piece) {
  bool plus = piece.starts_with('+');
  std::string_view digits = piece.substr(plus || piece.starts_with('-') ? 1 : 0);
  if (digits.empty() || !std::ranges::all_of(digits, isDigit)) return std::nullopt;
  if (plus) piece.remove_prefix(1);
  std::int64_t value = 0;
  if (std::from_chars(piece.data(), piece.data() + piece.size(), value).ec != std::errc{})
    return std::nullopt;
  return value;
}

// "WxH", split at lower-case 'x' only; pieces that are not integers are dropped. A value
// that does not leave exactly two integers keeps the size an earlier "--size" gave. (Split by
// hand: clang 14, which builds the fuzz targets, cannot compile libstdc++ 12's views::split.)
void readSize(std::string_view text, Settings& s) {
  std::vector<std::int64_t> sides;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('x', start), text.size());
    if (auto side = integer(text.substr(start, end - start))) sides.push_back(*side);
    start = end + 1;
  }
  if (sides.size() != 2) return;
  s.width = sides[0];
  s.height = sides[1];
}

// Smoothing weighs the previous frame's mask by this strength, so it is capped below 1 to
// let every new frame show through; NaN and negatives turn smoothing off.
double smoothLimited(double strength) { return strength >= 0 ? std::min(strength, 0.95) : 0.0; }

bool isOff(std::string_view text) { return text == "0" || text == "false" || text == "off"; }

std::string lowerCase(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<Settings::Fit> fit(const std::string& text) {
  const std::string word = lowerCase(text);
  if (word == "stretch") return Settings::Fit::stretch;
  if (word == "contain") return Settings::Fit::contain;
  if (word == "cover") return Settings::Fit::cover;
  return std::nullopt;
}

std::optional<imaging::FileFormat> format(const std::string& text) {
  const std::string word = lowerCase(text);
  if (word == "png") return imaging::FileFormat::png;
  if (word == "webp") return imaging::FileFormat::webp;
  if (word == "jpg" || word == "jpeg") return imaging::FileFormat::jpeg;
  return std::nullopt;
}

// A margin in whole pixels, 0 or more.
std::optional<std::int64_t> pixels(const std::string& text) {
  auto value = integer(text);
  if (!value || *value < 0) return std::nullopt;
  return value;
}

// Sets the field from a value the reader accepts, else keeps the line that refuses it.
template <class Value, class Field>
void readNew(Args& a, std::string_view key, const std::optional<Value>& value, Field& field, const std::string& line) {
  if (value) {
    field = *value;
    a.unusable.erase(std::string(key));
  } else {
    a.unusable[std::string(key)] = line;
  }
}

// A limit: a positive whole number, or a positive finite number of seconds.
std::optional<std::int64_t> positiveInteger(const std::string& text) {
  auto value = integer(text);
  if (!value || *value <= 0) return std::nullopt;
  return value;
}
std::optional<double> positiveSeconds(const std::string& text) {
  auto value = number(text);
  // NaN fails the comparison; an infinite wait has no deadline to count down to.
  if (!value || !(*value > 0 && *value < INFINITY)) return std::nullopt;
  return value;
}

// The service's options, which refuse a limit they cannot use as the other new options do.
void applyService(Args& a, std::string_view key, const std::string& value) {
  ServiceOptions& o = a.service;
  const std::string whole = " takes a positive whole number, not " + value;
  const std::string seconds = " takes a positive number of seconds, not " + value;
  if (key == "--serve") o.address = value;
  else if (key == "--token-file") o.tokenFile = value;
  else if (key == "--max-bytes") readNew(a, key, positiveInteger(value), o.maxBytes, "--max-bytes" + whole);
  else if (key == "--max-pixels") readNew(a, key, positiveInteger(value), o.maxPixels, "--max-pixels" + whole);
  else if (key == "--queue") readNew(a, key, positiveInteger(value), o.queue, "--queue" + whole);
  else if (key == "--drain-seconds") readNew(a, key, positiveSeconds(value), o.drainSeconds, "--drain-seconds" + seconds);
  else if (key == "--request-seconds") readNew(a, key, positiveSeconds(value), o.requestSeconds, "--request-seconds" + seconds);
}

void apply(Args& a, std::string_view key, const std::string& value) {
  Settings& s = a.settings;
  const Settings& fallback = defaults.settings;
  if (key == "--in") a.input = value;
  else if (key == "--image") a.image = value;
  else if (key == "--out") a.out = value;
  else if (key == "--ss") a.ss = number(value).value_or(defaults.ss);
  else if (key == "--t") a.t = number(value).value_or(defaults.t);
  else if (key == "--size") readSize(value, s);
  else if (key == "--feather") s.feather = number(value).value_or(fallback.feather);
  else if (key == "--erode") s.erode = number(value).value_or(fallback.erode);
  else if (key == "--mode") s.mode = value;
  else if (key == "--decontaminate") s.decontaminate = !isOff(value);
  else if (key == "--smooth") s.smooth = smoothLimited(number(value).value_or(fallback.smooth));
  else if (key == "--image-dir") a.imageDir = value;
  else if (key == "--out-dir") a.outDir = value;
  else if (key == "--mask-only") s.maskOnly = !isOff(value);
  else if (key == "--background") s.background = value;
  else if (key == "--fit") readNew(a, key, fit(value), s.fit, "--fit takes stretch, contain or cover, not " + value);
  else if (key == "--trim") readNew(a, key, pixels(value), s.trim, "--trim takes a number of pixels, not " + value);
  else if (key == "--format") readNew(a, key, format(value), s.format, "--format takes png, webp or jpg, not " + value);
  else if (key == "--report") a.report = value;
  else if (key == "--help" || key == "-h") a.help = true;
  else if (key == "--version") a.version = true;
  else applyService(a, key, value);
}

}  // namespace

Args parse(int argc, const char* const* argv) {
  Args a;
  // Nothing marks a value, so pairing is by position alone: a value may begin with "--", and
  // an unknown key takes its value with it rather than letting it be read as a key.
  for (int i = 1; i < argc; i += 2) apply(a, argv[i], i + 1 < argc ? argv[i + 1] : "");
  return a;
}
