/*
 * Opens a video and brings each of its frames onto one output rectangle. The constructor fixes the
 * rectangle and the fit. Open readies the source and then its reader, starting at ss and t, and
 * keeps the track's preferred transform. Fitted applies that transform to a frame before fitting
 * it as a still picture is fitted, so open must run first.
 */
#include "media/video_source.h"

#include "media/failure.h"
#include "media/limits.h"
#include "media/pictures.h"

using imaging::Affine;
using imaging::Image;
using imaging::Rect;

namespace {

Affine affineOf(const video::Transform& t) { return {t.a, t.b, t.c, t.d, t.tx, t.ty}; }

// The reasons a decoder gives come after the path; a stage with no reason gets "?".
Failure unreadable(const std::string& input, const std::string& description) {
  // An empty description becomes "?", as in "cannot read in.mp4: ?".
  return {Failure::Kind::input, "cannot read " + input + ": " + (description.empty() ? "?" : description)};
}

// Checked before any file is touched: a size that cannot be worked on is refused whatever
// the video.
Rect frameRect(const Settings& settings) {
  // Sides that are not asked for default to a 1080×1920 portrait frame, so a width of 720 alone
  // gives 720×1920.
  const std::int64_t width = settings.width >= 1 ? settings.width : 1080;
  const std::int64_t height = settings.height >= 1 ? settings.height : 1920;
  if (auto tooLarge = sizeProblem(width, height))
    throw Failure{Failure::Kind::tooLarge, "cannot allocate a frame: " + *tooLarge};
  return {0, 0, double(width), double(height)};
}

}  // namespace

// FrameRect runs inside the delegating call, so a size that is too large throws before any member
// is set.
VideoSource::VideoSource(const Settings& settings) : VideoSource(frameRect(settings), settings.fit) {}

VideoSource::VideoSource(const Rect& outRect, Settings::Fit fit)
    : W(outRect.width), H(outRect.height), outRect(outRect), fit_(fit) {}

void VideoSource::open(const std::string& input, double ss, double t) {
  if (auto failure = source_.open(input)) {
    // A failure at the Open stage is reported as no video track; a failure at any other stage is
    // reported as an unreadable file.
    if (failure->stage == video::Stage::Open) throw Failure{Failure::Kind::input, "no video track in " + input};
    throw Failure{Failure::Kind::input, "cannot read " + input};
  }
  preferredTransform_ = affineOf(source_.preferredTransform());
  if (auto failure = reader_.open(source_)) throw unreadable(input, failure->description);
  if (auto failure = reader_.start(ss, t)) throw unreadable(input, failure->description);
}

FittedPicture VideoSource::fitted(const Image& picture) const {
  Image p = picture;
  if (!preferredTransform_.isIdentity()) {
    p = p.transformed(preferredTransform_);
    // A transform such as a rotation can move the extent off the origin; translating by its corner
    // brings it back, as fittedTo requires.
    p = p.transformed(Affine::translation(-p.extent().x, -p.extent().y));
  }
  return fittedTo(p, outRect, fit_);
}
