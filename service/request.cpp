#include "service/request.h"

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include "media/limits.h"
#include "media/pictures.h"

namespace {

using imaging::FileFormat;

// A value as an error line quotes it: long enough to recognise, never the whole of a body
// that was sent where an option belongs.
std::string quoted(std::string_view value) {
  constexpr std::size_t kShown = 40;
  if (value.size() <= kShown) return std::string(value);
  return std::string(value.substr(0, kShown)) + "...";
}

Failure unreadable(std::string_view name, std::string_view value, std::string_view expected) {
  return {Failure::Kind::input, "cannot read " + std::string(name) + "=" + quoted(value) + " (" + std::string(expected) + ")"};
}

// The whole text as a number, in any locale: from_chars reads "." and nothing else, and
// stops quietly at trailing junk, which then fails the length check.
template <class Number>
std::optional<Number> whole(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "WxH", each side a whole number of at least 0 (0 keeps the picture's own side). A request
// gets no leniency: a size that does not read is refused, not replaced by the picture's own.
bool readSize(std::string_view text, Settings& s) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto width = whole<std::int64_t>(text.substr(0, x)), height = whole<std::int64_t>(text.substr(x + 1));
  if (!width || !height || *width < 0 || *height < 0) return false;
  s.width = *width, s.height = *height;
  return true;
}

std::optional<double> finite(std::string_view text) {
  auto value = whole<double>(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<bool> onOff(std::string_view text) {
  if (text == "1" || text == "true" || text == "on") return true;
  if (text == "0" || text == "false" || text == "off") return false;
  return std::nullopt;
}

std::optional<FileFormat> format(std::string_view text) {
  if (text == "png") return FileFormat::png;
  if (text == "webp") return FileFormat::webp;
  if (text == "jpg" || text == "jpeg") return FileFormat::jpeg;
  return std::nullopt;
}

// What the options make of the job's settings, format and background. Each option may be
// given once, whether in the query or the form.
struct Reading {
  CutoutJob& job;
  std::set<std::string, std::less<>> seen{};

  std::optional<Failure> apply(std::string_view name, std::string_view value) {
    if (!seen.emplace(name).second) return Failure{Failure::Kind::input, std::string(name) + " is given twice"};
    Settings& s = job.settings;
    if (name == "size") {
      if (!readSize(value, s)) return unreadable(name, value, "WxH, whole numbers");
    } else if (name == "feather" || name == "erode") {
      auto number = finite(value);
      if (!number) return unreadable(name, value, "a number");
      (name == "feather" ? s.feather : s.erode) = *number;
    } else if (name == "mode") {
      if (value != "person" && value != "subject") return unreadable(name, value, "person or subject");
      s.mode = value;
    } else if (name == "decontaminate" || name == "mask-only") {
      auto on = onOff(value);
      if (!on) return unreadable(name, value, "on or off");
      (name == "decontaminate" ? s.decontaminate : s.maskOnly) = *on;
    } else if (name == "background") {
      // A colour, or nothing to take none; never a path: the service reads no file for a
      // request, and a picture comes as the form's background part.
      if (!value.empty() && !backgroundColour(std::string(value)))
        return unreadable(name, value, "#rrggbb, or a picture as the form's background part");
      s.background = value;
      job.backgroundPicture.reset();
    } else if (name == "format") {
      auto f = format(value);
      if (!f) return unreadable(name, value, "png, webp or jpg");
      job.format = *f;
    } else {
      return Failure{Failure::Kind::input, "unknown option " + quoted(name) +
                                               " (size, feather, erode, mode, decontaminate, mask-only, background, format)"};
    }
    return std::nullopt;
  }
};

// Refuses a picture whose header does not read, or announces more pixels than the limit,
// before anything decodes it. what names it in the line: "-" or "the background".
imaging::PictureSize probed(std::string_view bytes, const std::string& what, std::int64_t maxPixels) {
  auto size = imaging::pictureSize(bytes);
  if (!size) throw Failure{Failure::Kind::input, "cannot read " + what};
  if (auto tooLarge = sizeProblem(size->width, size->height, maxPixels))
    throw Failure{Failure::Kind::tooLarge, "cannot read " + what + ": " + *tooLarge};
  return *size;
}

CutoutJob jobFor(RequestParts& parts, const RequestDefaults& defaults) {
  CutoutJob job{.backgroundPicture = defaults.backgroundPicture,
                .settings = defaults.settings,
                .maxPixels = defaults.maxPixels};
  Reading reading{job};
  for (const auto& [name, value] : parts.options)
    if (auto failure = reading.apply(name, value)) throw *failure;
  if (parts.backgroundPicture && !reading.seen.emplace("background").second)
    throw Failure{Failure::Kind::input, "background is given twice"};

  const imaging::PictureSize own = probed(parts.picture, "-", job.maxPixels);
  const Settings& s = job.settings;
  if (auto tooLarge = sizeProblem(s.width >= 1 ? s.width : own.width, s.height >= 1 ? s.height : own.height, job.maxPixels))
    throw Failure{Failure::Kind::tooLarge, "cannot write -: " + *tooLarge};
  if (parts.backgroundPicture) {
    probed(*parts.backgroundPicture, "the background", job.maxPixels);
    job.settings.background.clear();
    job.backgroundPicture = std::make_shared<const std::string>(std::move(*parts.backgroundPicture));
  }
  job.picture = std::move(parts.picture);
  return job;
}

}  // namespace

PictureJob CutoutJob::pictureJob() const {
  PictureJob job{.picture = picture, .settings = settings, .format = format, .maxPixels = maxPixels};
  if (backgroundPicture) job.backgroundPicture = *backgroundPicture;
  return job;
}

Result<CutoutJob> cutoutJob(RequestParts parts, const RequestDefaults& defaults) {
  try {
    return jobFor(parts, defaults);
  } catch (const Failure& failure) {
    return failure;
  }
}

const char* mediaType(FileFormat format) {
  switch (format) {
    case FileFormat::jpeg: return "image/jpeg";
    case FileFormat::webp: return "image/webp";
    case FileFormat::png: break;
  }
  return "image/png";
}
