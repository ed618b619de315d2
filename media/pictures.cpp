/*
 * Turns a decoded picture into what is written. It is sized to the target and fitted into a work
 * rectangle, cut out with a mask over an optional backdrop, then measured and, when asked, trimmed
 * to the subject. The calls run in the order sizedPicture, cutOutPicture, finishedPicture, each
 * taking the one before's result. Two coordinate conventions meet here: an image's y grows upward
 * from its bottom, while a SubjectBox counts rows from the top, so every crop by a box converts
 * between them. A file's extension picks its format, the settings pick its components, and
 * writePicture hands both to writeFileWhole.
 */
#include "media/pictures.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "matte/matte.h"
#include "media/failure.h"
#include "media/limits.h"
#include "media/partial_file.h"

using imaging::Affine;
using imaging::Components;
using imaging::FileFormat;

namespace {

// Only a dot after the last slash starts an extension: "a.b/c" and "a" give "", and "x.PNG" gives
// "png".
std::string lowerCaseExtension(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string extension = path.substr(dot + 1);
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension;
}

// -1 marks any character that is no hex digit, which backgroundColour takes as no colour at all.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Exactly seven characters: each pair of digits is one 0–255 channel scaled to 0..1, so "#FF8000"
// gives 1, 128/255 ≈ 0.502 and 0, with alpha 1. "#fff" gives nothing.
std::optional<imaging::Color> backgroundColour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  float components[3];
  for (int i = 0; i < 3; ++i) {
    int high = hexDigit(text[1 + 2 * i]), low = hexDigit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    components[i] = float(high * 16 + low) / 255;
  }
  return imaging::Color{components[0], components[1], components[2], 1};
}

// A side below 1 is not asked for and keeps the picture's own: width 0 and height 500 on a
// 1920×1080 picture give 1920×500.
TargetSize targetSize(const Image& decoded, const Settings& settings) {
  const Rect e = decoded.extent();
  return {settings.width >= 1 ? settings.width : static_cast<std::int64_t>(e.width),
          settings.height >= 1 ? settings.height : static_cast<std::int64_t>(e.height)};
}

FittedPicture fittedTo(const Image& picture, const Rect& rect, Settings::Fit fit) {
  const Rect e = picture.extent();
  double sx = rect.width / e.width, sy = rect.height / e.height;
  if (fit == Settings::Fit::stretch) return {picture.transformed(Affine::scale(sx, sy)).cropped(rect), rect};
  // Contain takes the smaller scale and any other fit the larger: a 200×100 picture into 100×100
  // gives 0.5 for contain and 1 for cover.
  sx = sy = fit == Settings::Fit::contain ? std::min(sx, sy) : std::max(sx, sy);
  // The offsets centre the scaled picture and are rounded to whole pixels. Contain gives dx 0 and
  // dy round(50/2) = 25; cover gives dx round(-100/2) = -50 and dy 0.
  const double dx = std::round((rect.width - e.width * sx) / 2), dy = std::round((rect.height - e.height * sy) / 2);
  const Rect placed = Rect{dx, dy, e.width * sx, e.height * sy}.intersected(rect);
  // The placed picture is clipped to rect and widened outward to whole pixels. Contain gives the
  // area {0, 25, 100, 50}; cover spills past the sides and gives all of rect.
  const double left = std::floor(placed.x), bottom = std::floor(placed.y);
  return {picture.transformed(Affine::scale(sx, sy)).transformed(Affine::translation(dx, dy)).cropped(rect),
          {left, bottom, std::ceil(placed.maxX()) - left, std::ceil(placed.maxY()) - bottom}};
}

SizedPicture sizedPicture(const Image& decoded, const Settings& settings, const std::string& target,
                          std::int64_t maxPixels) {
  const TargetSize size = targetSize(decoded, settings);
  // The size is checked before anything is scaled, so a request over maxPixels throws tooLarge
  // naming the target.
  if (auto tooLarge = sizeProblem(size.width, size.height, maxPixels))
    throw Failure{Failure::Kind::tooLarge, "cannot write " + target + ": " + *tooLarge};
  const Rect rect{0, 0, double(size.width), double(size.height)};
  const Rect e = decoded.extent();
  // A decoded extent need not start at the origin; translating by its corner puts it there, as
  // fittedTo requires.
  const FittedPicture fitted = fittedTo(decoded.transformed(Affine::translation(-e.x, -e.y)), rect, settings.fit);
  return {fitted.picture, rect, fitted.area};
}

MattedPicture cutOutPicture(const SizedPicture& sized, const std::optional<Image>& background, const Settings& settings,
                            const std::string& source) {
  // When rawMask finds no subject it returns nothing, which becomes a noSubject failure naming the
  // source.
  std::optional<Image> mask = rawMask(sized.picture, sized.rect, settings);
  if (!mask) throw Failure{Failure::Kind::noSubject, "no subject found in " + source};
  // Only when bars leave area smaller than rect does the mask go through confined; the mask it
  // returns is the one matted with and kept for subjectBox.
  if (!(sized.area == sized.rect)) mask = confined(*mask, sized.area, sized.rect);
  return {matted(sized.picture, *mask, sized.rect, backdrop(background, sized.rect), settings), *mask, sized.rect};
}

// The mask rendered a band of rows at a time, each band about a megapixel: an output of any
// shape costs memory for a band, not for the whole.
SubjectBox subjectBox(const Image& mask, const Rect& rect) {
  const auto width = static_cast<std::int64_t>(rect.width), height = static_cast<std::int64_t>(rect.height);
  // The rows in each band are 2^20 divided by the width, and at least 1. A 1080-wide mask gives
  // 970 rows, so a 1920-tall one renders in bands of 970 and then 950.
  const std::int64_t rows = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / width);
  std::vector<std::uint8_t> band(static_cast<std::size_t>(width * std::min(rows, height) * 4));
  std::int64_t left = width, right = -1, top = height, bottom = -1, whole = 0;
  for (std::int64_t first = 0; first < height; first += rows) {
    const std::int64_t count = std::min(rows, height - first);
    // Rows are counted from the top; the image's y grows upward from its bottom.
    ctx.render(mask, band.data(), width * 4, Rect{rect.x, rect.y + rect.height - double(first + count), rect.width, double(count)});
    for (std::int64_t y = 0; y < count; ++y) {
      const std::uint8_t* row = band.data() + y * width * 4;
      for (std::int64_t x = 0; x < width; ++x) {
        // Only the first of each pixel's four bytes is read, as the mask's value.
        const std::uint8_t value = row[4 * x];
        whole += value == 255;
        if (value == 0) continue;
        left = std::min(left, x), right = std::max(right, x);
        // Bottom is assigned rather than maxed: rows are visited top to bottom, so the last row
        // found with any opacity is the lowest.
        top = std::min(top, first + y), bottom = first + y;
      }
    }
  }
  // The share is over all of rect: 250000 whole pixels in a 1000×1000 mask give 0.25.
  SubjectBox box{.opaqueShare = double(whole) / double(width * height)};
  // Right stays -1 when no pixel has any opacity, leaving the box empty at 0,0. Otherwise the
  // sides are inclusive, so left 10 and right 19 give a width of 10.
  if (right >= 0) box.x = left, box.y = top, box.width = right - left + 1, box.height = bottom - top + 1;
  return box;
}

FileFormat formatFor(const std::string& path) {
  std::string extension = lowerCaseExtension(path);
  return extension == "jpg" || extension == "jpeg" ? FileFormat::jpeg
         : extension == "webp"                     ? FileFormat::webp
                                                   : FileFormat::png;
}

imaging::Encoding encodingFor(const std::string& path, const Settings& settings) {
  if (path == "-") return encodingFor(settings.format.value_or(FileFormat::png), settings);
  return encodingFor(formatFor(path), settings);
}

// The png case breaks to the shared return, which also answers any value outside the three cases.
std::string extensionOf(FileFormat format) {
  switch (format) {
    case FileFormat::jpeg: return "jpg";
    case FileFormat::webp: return "webp";
    case FileFormat::png: break;
  }
  return "png";
}

FinishedPicture finishedPicture(const MattedPicture& matted, const Settings& settings, bool measure) {
  FinishedPicture out{matted.output, std::int64_t(matted.rect.width), std::int64_t(matted.rect.height), std::nullopt};
  // A trim below 0 is off. Without it and without measuring, the mask is never scanned and the
  // subject stays empty.
  if (!measure && settings.trim < 0) return out;
  SubjectBox subject = subjectBox(matted.mask, matted.rect);
  if (settings.trim >= 0) {
    const SubjectBox box = grownBox(subject, matted.rect, settings.trim);
    out.image = cutTo(matted.output, matted.rect, box);
    out.width = box.width, out.height = box.height;
    // After a trim the subject is placed relative to the cut: subject x 100 with trim 10 gives a
    // box at 90, and the subject at 10.
    subject.x -= box.x, subject.y -= box.y, subject.opaqueShare = box.opaqueShare;
  }
  out.subject = subject;
  return out;
}

SubjectBox grownBox(const SubjectBox& subject, const Rect& rect, std::int64_t margin) {
  const auto width = static_cast<std::int64_t>(rect.width), height = static_cast<std::int64_t>(rect.height);
  margin = std::clamp<std::int64_t>(margin, 0, width + height);  // any more is all of it, and may not overflow
  SubjectBox box;
  box.x = std::max<std::int64_t>(0, subject.x - margin);
  box.y = std::max<std::int64_t>(0, subject.y - margin);
  // Each side moves out by the margin and stops at the output's edge. A subject at x 5, 20 wide,
  // in a 100-wide output with margin 10 gives x 0 and a width of min(100, 35) − 0 = 35.
  box.width = std::min(width, subject.x + subject.width + margin) - box.x;
  box.height = std::min(height, subject.y + subject.height + margin) - box.y;
  // Every pixel the mask keeps whole lies in the subject's box.
  box.opaqueShare = subject.opaqueShare * rect.width * rect.height / double(box.width * box.height);
  return box;
}

// A box at row 10 that is 50 tall, in a 200-tall output, crops y from 200 − 60 = 140 up to 190;
// the translation then moves that corner to 0,0.
Image cutTo(const Image& output, const Rect& rect, const SubjectBox& box) {
  // The box counts rows from the top, the image's y from the bottom.
  const Rect area{double(box.x), rect.height - double(box.y + box.height), double(box.width), double(box.height)};
  return output.cropped(area).transformed(Affine::translation(-area.x, -area.y));
}

// A mask is grey even with a background, since maskOnly is tested first. A background leaves no
// transparency, so it gives RGB; otherwise alpha is kept.
imaging::Encoding encodingFor(FileFormat format, const Settings& settings) {
  Components components = settings.maskOnly               ? Components::grey
                          : !settings.background.empty() ? Components::rgb
                                                         : Components::rgba;
  return {format, components};
}

std::optional<video::Container> containerFor(const std::string& path) {
  std::string extension = lowerCaseExtension(path);
  if (extension == "webm") return video::Container::WebM;
  if (extension == "mov") return video::Container::Mov;
  return std::nullopt;
}

std::optional<std::string> writePicture(const Image& image, const std::string& path, const Settings& settings) {
  return writeFileWhole(path, [&](int fd) { return ctx.writeTo(fd, image, encodingFor(path, settings)); });
}

// Only JPEG with RGBA is refused: grey or RGB JPEG, and any PNG or WebP encoding, pass.
std::optional<std::string> unfitEncoding(const imaging::Encoding& encoding) {
  if (encoding.format == FileFormat::jpeg && encoding.components == Components::rgba)
    return "a JPEG file cannot hold the cut-out's transparency (give a --background, or write .png or .webp)";
  return std::nullopt;
}

// A value that reads as #rrggbb is taken as a colour before it is tried as a file name.
std::optional<Image> background(const std::string& value) {
  if (value.empty()) return std::nullopt;
  if (auto c = backgroundColour(value)) return Image::color(*c);
  auto picture = Image::fromFile(value);
  if (!picture) throw Failure{Failure::Kind::input, "cannot read " + value};
  return picture;
}

// A colour has no bounds, so it is cropped to rect and takes rect's extent; a picture goes through
// covering instead.
std::optional<Image> backdrop(const std::optional<Image>& background, const Rect& rect) {
  if (!background) return std::nullopt;
  // A colour is the one background without bounds.
  if (background->extent().isInfinite()) return background->cropped(rect);
  return covering(*background, rect);
}
