#pragma once
// Where video mode's matted frames go, chosen once before the first frame: the raw frame
// stream on a descriptor (standard output), or a video file with transparency. Each end throws
// a Failure with its line when it cannot take a frame; a file that is not closed whole is
// removed when its sink goes.
#include <cstdint>
#include <memory>
#include <string>

#include "video/video.h"

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // One whole frame of straight RGBA rows, width * 4 bytes apart, and the source frame it
  // came from.
  virtual void put(const std::uint8_t* rgba, const video::Frame& source) = 0;
  // After the last frame.
  virtual void close() {}
};

// Every frame's bytes written whole to fd, nothing else.
std::unique_ptr<FrameSink> rawStream(int fd, std::int64_t width, std::int64_t height);

// The same for a mask rendered as RGBA (four equal channels): one byte a pixel.
std::unique_ptr<FrameSink> greyStream(int fd, std::int64_t width, std::int64_t height);

// A WebM or MOV file at out, picked by its extension, with the frames at their source's
// timestamps and the sound of the reader's range, taken from the file soundFrom. The file
// appears at out once closed.
std::unique_ptr<FrameSink> videoFile(const std::string& out, const std::string& soundFrom,
                                     const video::Reader& reader, std::int64_t width, std::int64_t height);
