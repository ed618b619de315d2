#pragma once
// The video source: the output geometry, the video's first track with its frame rate and
// orientation, a reader started over the requested range, and the fitting of every decoded
// frame to the output. The frame loop owns one and reads through it.
#include <string>

#include "imaging/image.h"
#include "matte/settings.h"
#include "media/pictures.h"
#include "video/video.h"

class VideoSource {
 public:
  // The output size from the settings, each axis on its own: the size asked for, else 1080 x
  // 1920 (portrait). Throws a Failure when frames of that size cannot be worked on, before any
  // file is touched.
  explicit VideoSource(const Settings& settings);
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // Opens the input's first video track and starts a reader over [ss, ss + t). Throws a
  // Failure with its line when the video cannot be read.
  void open(const std::string& input, double ss, double t);

  // The output size, and (0, 0, W, H): the work rectangle of every frame.
  const double W, H;
  const imaging::Rect outRect;

  video::Reader& reader() { return reader_; }
  float frameRate() const { return source_.frameRate(); }

  // A decoded frame turned by the track's preferred transform, then brought to W x H as the
  // settings' fit says (stretched, by default), with the area of the frame it reaches.
  FittedPicture fitted(const imaging::Image& picture) const;

 private:
  VideoSource(const imaging::Rect& outRect, Settings::Fit fit);

  Settings::Fit fit_;
  video::Source source_;
  video::Reader reader_;  // reads through source_
  imaging::Affine preferredTransform_;
};
