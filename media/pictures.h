#pragma once
// What the modes share about pictures in and out: a picture stretched to its target size, the
// encoding a written file takes, and the background the cut-out may be put over.
#include <cstdint>
#include <optional>
#include <string>

#include "imaging/context.h"
#include "imaging/image.h"
#include "matte/settings.h"
#include "video/writer.h"

using imaging::Image;
using imaging::Rect;

// The size a picture is stretched to: each side the settings', when they ask for one, else
// the picture's own (a decoded picture's sides are whole numbers).
struct TargetSize {
  std::int64_t width, height;
};
TargetSize targetSize(const Image& decoded, const Settings& settings);

// A picture whose extent starts at the origin, brought over rect (0, 0, w, h) as the fit
// says: stretched to it, or scaled in shape to fit inside it or to cover it, centred to the
// whole pixel. The area is the whole pixels of rect that the picture reaches: all of rect but
// where a picture that is contained leaves bars.
struct FittedPicture {
  Image picture;
  Rect area;
};
FittedPicture fittedTo(const Image& picture, const Rect& rect, Settings::Fit fit);

// A picture at the size it is cut out at, over its work rectangle, and the area of it the
// picture reaches.
struct SizedPicture {
  Image picture;
  Rect rect;
  Rect area;
};
// The decoded picture stretched to the size the settings ask. Throws a Failure naming target,
// the file to be written, when that size cannot be worked on (more than maxPixels).
SizedPicture sizedPicture(const Image& decoded, const Settings& settings, const std::string& target,
                          std::int64_t maxPixels = imaging::kMaxPixels);

// A picture cut out: what is written, and the final mask it was cut with, over rect.
struct MattedPicture {
  Image output;
  Image mask;
  Rect rect;
};
// The picture's subject found and matted as the settings ask, over the background when there
// is one. Throws a Failure naming source, the picture read, when no subject is found.
MattedPicture cutOutPicture(const SizedPicture& sized, const std::optional<Image>& background, const Settings& settings,
                            const std::string& source);

// Where the subject lies in an output of rect's size, in whole pixels from its top-left
// corner: the smallest box of the pixels its mask leaves any opacity (empty, at 0,0, when it
// leaves none), and the share of all pixels that the mask keeps whole.
struct SubjectBox {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  double opaqueShare = 0;
};
SubjectBox subjectBox(const Image& mask, const Rect& rect);

// What is written for a matted picture: its output, cut to the subject when the settings trim
// it, the size of that, and where the subject lies in it, when measured or trimmed.
struct FinishedPicture {
  Image image;
  std::int64_t width = 0, height = 0;
  std::optional<SubjectBox> subject;
};
FinishedPicture finishedPicture(const MattedPicture& matted, const Settings& settings, bool measure);

// The subject's box grown by `margin` pixels on each side, within an output of rect's size;
// its opaque share is that of the pixels in the box.
SubjectBox grownBox(const SubjectBox& subject, const Rect& rect, std::int64_t margin);
// The box of the output (top-left origin, as a SubjectBox counts), moved to the origin: its
// extent is its size.
Image cutTo(const Image& output, const Rect& rect, const SubjectBox& box);

// The file at path as the settings ask: in the format its extension names (.jpg, .jpeg, .webp,
// in any case; anything else is PNG), or for standard output ("-") the settings' format; grey
// for a mask, RGB over a background, else RGBA.
imaging::Encoding encodingFor(const std::string& path, const Settings& settings);
// The same for a file of the given format, whatever its name.
imaging::Encoding encodingFor(imaging::FileFormat format, const Settings& settings);
// The format a file name's extension asks for.
imaging::FileFormat formatFor(const std::string& path);
// The extension of files of that format: "png", "webp", "jpg".
std::string extensionOf(imaging::FileFormat format);

// The video container a file name's extension asks for (in any case): .webm or .mov, the two
// whose codecs keep an alpha channel; nothing for any other name.
std::optional<video::Container> containerFor(const std::string& path);

// The image written to path in the encoding its name asks for, whole or not at all; why not,
// when it cannot be.
std::optional<std::string> writePicture(const Image& image, const std::string& path, const Settings& settings);

// Why a file of this encoding cannot hold what is written (the transparency of a cut-out, in
// a JPEG file), or nothing.
std::optional<std::string> unfitEncoding(const imaging::Encoding& encoding);

// "#rrggbb" as an opaque colour; nothing for any other text.
std::optional<imaging::Color> backgroundColour(const std::string& text);

// The background a value names: a colour (#rrggbb) or a picture file; nothing for an empty
// value. Throws a Failure, "cannot read " and the value, when it is neither.
std::optional<Image> background(const std::string& value);

// The background fitted to rect: a colour fills it, a picture covers it, centred.
std::optional<Image> backdrop(const std::optional<Image>& background, const Rect& rect);
