/*
 * Implements the three frame sinks: the raw RGBA stream to a descriptor, a grey stream of one byte
 * a pixel, and a video file written through a video::Writer into an OutputFile. videoFile picks
 * the container from the output's extension and opens the file before handing the sink back, so a
 * file that cannot be started fails before any frame is matted. Each frame then goes to put, and
 * close finishes the writer and then the file. Every error becomes a Failure whose line names the
 * output.
 */
#include "media/frame_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "media/failure.h"
#include "media/partial_file.h"
#include "media/pictures.h"
#include "video/writer.h"

namespace {

// All of a frame to fd, however many writes it takes.
void writeWhole(int fd, const std::uint8_t* p, std::size_t left) {
  // A single write may take fewer bytes than asked, so the loop goes on until all are written. A
  // call interrupted by a signal is retried. A zero return throws, since `left` would otherwise
  // never shrink.
  while (left > 0) {
    ssize_t written = ::write(fd, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      throw Failure{Failure::Kind::other,
                    std::string("write failed: ") + (written < 0 ? std::strerror(errno) : "nothing could be written")};
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

class RawStream : public FrameSink {
 public:
  RawStream(int fd, std::size_t bytes) : fd_(fd), bytes_(bytes) {}
  void put(const std::uint8_t* rgba, const video::Frame&) override { writeWhole(fd_, rgba, bytes_); }

 private:
  int fd_;
  std::size_t bytes_;
};

class GreyStream : public FrameSink {
 public:
  GreyStream(int fd, std::size_t pixels) : fd_(fd), grey_(pixels) {}
  void put(const std::uint8_t* rgba, const video::Frame&) override {
    // Takes the first channel of each pixel, which for a mask rendered with four equal channels is
    // its grey: pixel 2 reads rgba[8].
    for (std::size_t i = 0; i < grey_.size(); ++i) grey_[i] = rgba[4 * i];
    writeWhole(fd_, grey_.data(), grey_.size());
  }

 private:
  int fd_;
  std::vector<std::uint8_t> grey_;
};

class VideoFile : public FrameSink {
 public:
  VideoFile(const std::string& out, const video::Reader& reader) : out_(out), reader_(reader) {}

  // Must run before any put. It starts the output file, then opens the writer on that file's path
  // with the reader's timing and soundFrom.
  void open(video::Container container, const std::string& soundFrom, std::int64_t width, std::int64_t height) {
    if (auto reason = file_.start(out_)) cannotWrite(*reason);
    video::Output output{.path = file_.path(),
                         .container = container,
                         .width = int(width),
                         .height = int(height),
                         .timing = reader_.timing(),
                         .soundFrom = soundFrom};
    if (auto error = writer_.open(output)) cannotWrite(*error);
    // The stride of straight RGBA rows: a 1920-wide frame gives 7680 bytes.
    rowBytes_ = width * 4;
  }

  void put(const std::uint8_t* rgba, const video::Frame& source) override {
    if (auto error = writer_.write(rgba, rowBytes_, source.pts, source.duration)) cannotWrite(*error);
  }

  void close() override {
    // The writer is finished first, with the reader's filled range, and the file only after it. If
    // either fails, the throw leaves the file unfinished.
    if (auto error = writer_.finish(reader_.filledRange())) cannotWrite(*error);
    if (auto error = file_.finish()) cannotWrite(*error);
  }

 private:
  [[noreturn]] void cannotWrite(const std::string& reason) const {
    throw Failure{Failure::Kind::other, "cannot write " + out_ + ": " + reason};
  }

  std::string out_;
  const video::Reader& reader_;
  OutputFile file_;  // outlives the writer, which may still hold the file open
  video::Writer writer_;
  std::int64_t rowBytes_ = 0;
};

}  // namespace

std::unique_ptr<FrameSink> rawStream(int fd, std::int64_t width, std::int64_t height) {
  // Bytes per frame: 1920x1080 gives 8,294,400.
  return std::make_unique<RawStream>(fd, static_cast<std::size_t>(width * height) * 4);
}

std::unique_ptr<FrameSink> greyStream(int fd, std::int64_t width, std::int64_t height) {
  return std::make_unique<GreyStream>(fd, static_cast<std::size_t>(width * height));
}

std::unique_ptr<FrameSink> videoFile(const std::string& out, const std::string& soundFrom,
                                     const video::Reader& reader, std::int64_t width, std::int64_t height) {
  auto container = containerFor(out);
  if (!container)
    throw Failure{Failure::Kind::input,
                  "cannot write " + out + ": only .webm (VP9 with alpha) and .mov (ProRes 4444 with alpha) keep transparency"};
  auto file = std::make_unique<VideoFile>(out, reader);
  file->open(*container, soundFrom, width, height);
  return file;
}
