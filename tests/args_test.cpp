/*
 * Checks the option parser against a table of argument vectors, each paired with the whole Args
 * record it should give. Every case is put behind a fixed program name, parsed, and compared with
 * its expected record through describe(), so a mismatch in any field fails the case. The table
 * runs once in the C locale and again in a comma-decimal locale when one is installed, which shows
 * that numbers read the same whatever the user's locale. The test sets the C locale back at the
 * end and is marked skipped when no comma locale exists.
 */
#include "cli/args.h"

#include <clocale>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Expected values for cases that overflow or spell out infinity; describe() prints them as inf and
// -inf on both sides.
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN never equals itself, so cases that expect it can only match through describe(), where both
// sides print nan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Every field in one line, so a case compares them all at once (NaN included, which ==
// would not) and a failure shows the whole record.
std::string describe(const Args& a) {
  // Seventeen significant digits tell any two different doubles apart, so a parsed value that is
  // off in its last bit still shows as a mismatch.
  std::ostringstream s;
  // fit prints as its integer value, and an unset format prints as -1, so an unset format differs
  // from every format that is set.
  s << std::setprecision(17) << "input=" << std::quoted(a.input)
    << " image=" << std::quoted(a.image) << " out=" << std::quoted(a.out) << " ss=" << a.ss
    << " t=" << a.t << " size=" << a.settings.width << "x" << a.settings.height
    << " feather=" << a.settings.feather << " erode=" << a.settings.erode
    << " mode=" << std::quoted(a.settings.mode) << " decontaminate=" << a.settings.decontaminate
    << " smooth=" << a.settings.smooth << " imageDir=" << std::quoted(a.imageDir)
    << " outDir=" << std::quoted(a.outDir) << " maskOnly=" << a.settings.maskOnly
    << " background=" << std::quoted(a.settings.background) << " fit=" << int(a.settings.fit)
    << " trim=" << a.settings.trim << " format=" << (a.settings.format ? int(*a.settings.format) : -1)
    << " serve=" << std::quoted(a.service.address) << " tokenFile=" << std::quoted(a.service.tokenFile)
    << " maxBytes=" << a.service.maxBytes << " maxPixels=" << a.service.maxPixels << " queue=" << a.service.queue
    << " drainSeconds=" << a.service.drainSeconds << " requestSeconds=" << a.service.requestSeconds
    << " report=" << std::quoted(a.report) << " help=" << a.help << " version=" << a.version;
  // Each unusable entry prints its key and its message, so two records match only when both hold
  // the same keys with the same messages.
  for (const auto& [key, line] : a.unusable) s << " unusable[" << key << "]=" << std::quoted(line);
  return s.str();
}

// Builds argv the way parse receives it from main, with the program's name first; the pointers
// point into the strings of options, which outlive the call.
Args parseOptions(const std::vector<std::string>& options) {
  std::vector<const char*> argv{"quelm-matte"};
  for (const auto& option : options) argv.push_back(option.c_str());
  // argc counts the program's name, so {"--t", "2"} gives argc 3.
  return parse(static_cast<int>(argv.size()), argv.data());
}

// want is written with designated initializers, so any field it does not name keeps its default;
// {{"--ss", "abc"}, {}} therefore expects a record of nothing but defaults.
struct Case {
  std::vector<std::string> options;  // the arguments after the program's name
  Args want;
};

// The first case shows that no arguments at all leave every field at its default.
const Case cases[] = {
    {{}, {}},

    // Pairing is by position alone.
    {{"--in", "--image", "pic.png"}, {.input = "--image"}},
    {{"--out", "a.png", "--mode"}, {.out = "a.png", .settings = {.mode = ""}}},
    {{"--IN", "clip.mp4", "--t", "2"}, {.t = 2}},
    {{"--in=clip.mp4", "--t", "2"}, {}},
    {{"-t", "5", "--t", "2"}, {.t = 2}},
    {{"stray", "--t", "2", "--ss", "1"}, {}},
    {{"--in", "a.mp4", "--in", "b.mp4"}, {.input = "b.mp4"}},
    {{"--in", "a.mp4", "--in"}, {.input = ""}},

    // Strings pass through byte for byte, invalid UTF-8 included.
    {{"--image", "~/Bilder/Grüße 1.png", "--out", " out.png "},
     {.image = "~/Bilder/Grüße 1.png", .out = " out.png "}},
    {{"--in", "\xff\xfe.mp4", "--mode", "Person"}, {.input = "\xff\xfe.mp4", .settings = {.mode = "Person"}}},

    // Numbers: the whole value in strtod's C-locale forms, else the field's default.
    {{"--ss", "1.5", "--t", "-2.5e1"}, {.ss = 1.5, .t = -25}},
    {{"--ss", "+.5", "--t", "5."}, {.ss = 0.5, .t = 5}},
    {{"--ss", "0x1p3", "--t", "-0X1.8P1"}, {.ss = 8, .t = -3}},
    {{"--ss", "INF", "--t", "-Infinity", "--feather", "NaN"},
     {.ss = inf, .t = -inf, .settings = {.feather = nan}}},
    {{"--ss", "1e400", "--t", "1e-400"}, {.ss = inf, .t = 0}},
    {{"--ss", "1,5"}, {}},
    {{"--ss", "abc"}, {}},
    {{"--ss", "5s"}, {}},
    {{"--ss", " 1"}, {}},
    {{"--ss", "\v1"}, {}},
    {{"--ss", "1 "}, {}},
    {{"--ss", ""}, {}},
    {{"--t"}, {}},
    {{"--feather", "4", "--erode", "-2"}, {.settings = {.feather = 4, .erode = -2}}},
    {{"--feather", "4", "--erode", "3", "--feather", "abc", "--erode", "x"}, {}},

    // Only smooth is limited, to [0, 0.95].
    {{"--smooth", "0.5"}, {.settings = {.smooth = 0.5}}},
    {{"--smooth", "nan"}, {.settings = {.smooth = 0}}},
    {{"--smooth", "-1"}, {.settings = {.smooth = 0}}},
    {{"--smooth", "2"}, {.settings = {.smooth = 0.95}}},
    {{"--smooth", "inf"}, {.settings = {.smooth = 0.95}}},
    {{"--smooth", "abc"}, {.settings = {.smooth = 0.3}}},
    {{"--smooth", "0", "--smooth"}, {.settings = {.smooth = 0.3}}},

    // Size: integers between lower-case x's; exactly two must survive, else nothing changes.
    {{"--size", "1920x1080"}, {.settings = {.width = 1920, .height = 1080}}},
    {{"--size", "1920xx1080"}, {.settings = {.width = 1920, .height = 1080}}},
    {{"--size", "x1920x1080x"}, {.settings = {.width = 1920, .height = 1080}}},
    {{"--size", "1920xabcx1080"}, {.settings = {.width = 1920, .height = 1080}}},
    {{"--size", "-5x10"}, {.settings = {.width = -5, .height = 10}}},
    {{"--size", "+5x+0"}, {.settings = {.width = 5, .height = 0}}},
    {{"--size", "9223372036854775808x5x-9223372036854775808"},
     {.settings = {.width = 5, .height = std::numeric_limits<std::int64_t>::min()}}},
    {{"--size", "1920X1080"}, {}},
    {{"--size", "x1080"}, {}},
    {{"--size", "1x2x3"}, {}},
    {{"--size", "+-5x10"}, {}},
    {{"--size", "5x10 "}, {}},
    {{"--size", "100x200", "--size", "1920X1080", "--size"}, {.settings = {.width = 100, .height = 200}}},

    // decontaminate is off only for three exact words.
    {{"--decontaminate", "off"}, {.settings = {.decontaminate = false}}},
    {{"--decontaminate", "false"}, {.settings = {.decontaminate = false}}},
    {{"--decontaminate", "0"}, {.settings = {.decontaminate = false}}},
    {{"--decontaminate", "0", "--decontaminate", "False"}, {}},
    {{"--decontaminate", "0", "--decontaminate", "OFF"}, {}},
    {{"--decontaminate", "0", "--decontaminate", "no"}, {}},
    {{"--decontaminate", "0", "--decontaminate", "0.0"}, {}},
    {{"--decontaminate", "0", "--decontaminate"}, {}},

    // A folder and what is written. mask-only is a switch read as decontaminate is.
    {{"--image-dir", "in", "--out-dir", "out dir/"}, {.imageDir = "in", .outDir = "out dir/"}},
    {{"--mask-only", "1", "--background", "#00ff00"}, {.settings = {.maskOnly = true, .background = "#00ff00"}}},
    {{"--mask-only", "yes"}, {.settings = {.maskOnly = true}}},
    {{"--mask-only", "1", "--mask-only", "off"}, {}},
    {{"--mask-only", "0"}, {}},
    {{"--mask-only"}, {.settings = {.maskOnly = true}}},
    {{"--background", "sky.jpg", "--background"}, {.settings = {.background = ""}}},

    // The service's limits: a positive whole number of bytes, pixels and requests, a positive
    // finite number of seconds; anything else keeps the default and is refused by the driver.
    {{"--serve", ":8080", "--token-file", "token", "--max-bytes", "1000", "--max-pixels", "2000", "--queue", "3",
      "--drain-seconds", "1.5", "--request-seconds", "2e1"},
     {.service = {.address = ":8080", .tokenFile = "token", .maxBytes = 1000, .maxPixels = 2000, .queue = 3,
                  .drainSeconds = 1.5, .requestSeconds = 20}}},
    {{"--max-bytes", "1e3", "--max-pixels", "0", "--queue", "-2", "--drain-seconds", "inf", "--request-seconds", "nan"},
     {.unusable = {{"--max-bytes", "--max-bytes takes a positive whole number, not 1e3"},
                   {"--max-pixels", "--max-pixels takes a positive whole number, not 0"},
                   {"--queue", "--queue takes a positive whole number, not -2"},
                   {"--drain-seconds", "--drain-seconds takes a positive number of seconds, not inf"},
                   {"--request-seconds", "--request-seconds takes a positive number of seconds, not nan"}}}},
    {{"--queue", "2.5", "--drain-seconds", "-1", "--request-seconds", "0", "--queue", "4"},
     {.service = {.queue = 4},
      .unusable = {{"--drain-seconds", "--drain-seconds takes a positive number of seconds, not -1"},
                   {"--request-seconds", "--request-seconds takes a positive number of seconds, not 0"}}}},

    // The options added last refuse what they cannot use; a later usable value takes that back.
    {{"--fit", "cover", "--trim", "12", "--format", "WebP", "--report", "r.json"},
     {.settings = {.fit = Settings::Fit::cover, .trim = 12, .format = imaging::FileFormat::webp}, .report = "r.json"}},
    {{"--fit", "squash", "--trim", "-1", "--format", "gif"},
     {.unusable = {{"--fit", "--fit takes stretch, contain or cover, not squash"},
                   {"--format", "--format takes png, webp or jpg, not gif"},
                   {"--trim", "--trim takes a number of pixels, not -1"}}}},
    {{"--fit", "squash", "--fit", "contain"}, {.settings = {.fit = Settings::Fit::contain}}},
    {{"--help", "--version"}, {.help = true}},
    {{"-h", "", "--version", ""}, {.help = true, .version = true}},
};

// Any installed locale whose decimal separator is a comma, so the table can show that the
// user's locale does not change how numbers read.
const char* commaLocale() {
  // setlocale returns null for a locale that is not installed; the decimal point is checked as
  // well, because an installed locale need not use a comma.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8", "es_ES.UTF-8"})
    if (std::setlocale(LC_ALL, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0)
      return name;
  // A locale whose decimal point is not a comma may still be set from the loop, so C is set again
  // before returning nothing.
  std::setlocale(LC_ALL, "C");
  return nullptr;
}

TEST(Parse, ReadsEachOptionAsDocumented) {
  // Looked up once before the loop; the name is a string literal, so it stays valid for the whole
  // test.
  const char* comma = commaLocale();
  // The C pass runs first and always; the comma pass runs only when a locale was found.
  for (const char* locale : {"C", comma}) {
    if (!locale) continue;
    // In a comma locale, a parser that read through the locale would take "1,5" as 1.5; the table
    // expects the default for that case, so passing in both locales shows the parser ignores the
    // locale.
    std::setlocale(LC_ALL, locale);
    for (const Case& c : cases) {
      std::string argv;
      // Each argument is put in brackets so that empty strings and spaces show in the trace, e.g.
      // [--ss] [ 1].
      for (const auto& option : c.options) argv += " [" + option + "]";
      // The trace names the locale as well as the arguments, so a failure shows which pass it came
      // from.
      SCOPED_TRACE(std::string(locale) + ":" + argv);
      EXPECT_EQ(describe(parseOptions(c.options)), describe(c.want));
    }
  }
  // Sets C again so that later tests in this process do not inherit the comma locale.
  std::setlocale(LC_ALL, "C");
  // The skip comes after both passes, so all of the C pass's checks have already run when no comma
  // locale is found.
  if (!comma)
    GTEST_SKIP() << "no comma-decimal locale to check against "
                    "(localedef -i de_DE -f UTF-8 de_DE.UTF-8 makes one)";
}

}  // namespace
