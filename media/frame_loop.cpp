// Video mode: the video source opened over the requested range, then every decoded frame
// fitted to the output, matted, rendered to straight RGBA and handed whole to the frame sink
// (the raw stream, a byte a pixel for the mask alone, or a video file), with progress lines
// and a final report of the matting time per frame.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "matte/matte.h"
#include "media/failure.h"
#include "media/frame_loop.h"
#include "media/frame_sink.h"
#include "media/modes.h"
#include "media/partial_file.h"
#include "media/pictures.h"
#include "media/video_source.h"

using imaging::Image;
using imaging::PixelFormat;
using imaging::Rect;

namespace {

// Expected frame count: duration times rate, halves away from zero. Nothing when it is not a
// finite number that fits.
std::optional<std::int64_t> expectedTotal(double t, float rate) {
  double total = std::round(t * double(rate));
  if (!std::isfinite(total) || std::fabs(total) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

// Milliseconds since `since`; restarts `since`.
double lap(std::chrono::steady_clock::time_point& since) {
  auto now = std::chrono::steady_clock::now();
  double ms = std::chrono::duration<double, std::milli>(now - since).count();
  since = now;
  return ms;
}

// (0, 0, width, height) of the frames.
Rect workRect(const FrameMatting& state) { return {0, 0, double(state.width), double(state.height)}; }

// Where the subject lies over a run of frames: the box around each frame's, and the mean
// share each keeps whole.
class SubjectSpan {
 public:
  void add(const SubjectBox& box) {
    shares_ += box.opaqueShare, ++frames_;
    if (box.width == 0) return;
    if (whole_.width == 0) {
      whole_ = box;
      return;
    }
    const std::int64_t right = std::max(whole_.x + whole_.width, box.x + box.width);
    const std::int64_t bottom = std::max(whole_.y + whole_.height, box.y + box.height);
    whole_.x = std::min(whole_.x, box.x), whole_.y = std::min(whole_.y, box.y);
    whole_.width = right - whole_.x, whole_.height = bottom - whole_.y;
  }
  std::optional<SubjectBox> whole() const {
    if (frames_ == 0) return std::nullopt;
    SubjectBox box = whole_;
    box.opaqueShare = shares_ / double(frames_);
    return box;
  }

 private:
  SubjectBox whole_;
  double shares_ = 0;
  std::int64_t frames_ = 0;
};

// "clip.mp4 is damaged at 0.833 s: the file is cut short".
std::string damageLine(const std::string& input, const video::Damage& damage) {
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.3f", damage.seconds);
  return input + " is damaged at " + seconds + " s: " + damage.description;
}

MaskBuffer maskBufferOrFail(std::int64_t width, std::int64_t height) {
  auto buffer = maskBuffer(width, height);
  if (!buffer) throw Failure{Failure::Kind::other, "cannot allocate a mask buffer"};
  return std::move(*buffer);
}

}  // namespace

FrameMatting frameMatting(std::int64_t width, std::int64_t height, const Settings& settings, bool lumaMatte) {
  FrameMatting state{.width = width, .height = height, .settings = settings, .lumaMatte = lumaMatte};
  state.clear = clearColor().cropped(workRect(state));
  state.behind = backdrop(background(settings.background), workRect(state));
  if (settings.smooth > 0) {
    state.maskBuffers.push_back(maskBufferOrFail(width, height));
    state.maskBuffers.push_back(maskBufferOrFail(width, height));
  }
  return state;
}

StageTimes matteFrame(FrameMatting& state, const Image& picture, std::uint8_t* out) {
  StageTimes times;
  const Rect rect = workRect(state);
  const Settings& settings = state.settings;
  auto since = std::chrono::steady_clock::now();
  std::optional<Image> found = rawMask(picture, rect, settings);
  if (found && state.area) found = confined(*found, *state.area, rect);
  times.segment = lap(since);
  const std::optional<Image>& prev = state.lastMask;
  Image m = found ? *found : prev ? *prev : state.clear;
  if (settings.smooth > 0) {
    if (prev) m = smoothed(m, *prev, settings.smooth, rect);
    m = storedMask(m, state.maskBuffers[state.frames % 2], rect);
  }
  state.lastMask = m;
  ++state.frames;
  times.mask = lap(since);
  Image cutOut = matted(picture, m, rect, state.behind, settings);
  if (settings.maskOnly && state.lumaMatte) cutOut = cutOut.settingAlphaOne(rect);
  ctx.render(cutOut, out, state.width * 4, rect);
  times.cut = lap(since);
  return times;
}

namespace {

std::unique_ptr<FrameSink> sinkFor(const VideoJob& job, VideoSource& source, std::int64_t width, std::int64_t height) {
  if (!job.out.empty()) return videoFile(job.out, job.input, source.reader(), width, height);
  if (job.settings.maskOnly) return greyStream(job.stream, width, height);
  return rawStream(job.stream, width, height);
}

// How the reading ended, once it has: a failure, damaged data, or a file with no frame end the
// run; the raw stream is told where a damaged source broke and keeps what came before.
void endOfRange(const VideoJob& job, const video::Reader& reader, std::int64_t frames, Progress& progress) {
  if (reader.failed())
    throw Failure{Failure::Kind::other, "read failed: " + (reader.error().empty() ? std::string("?") : reader.error())};
  // Damaged data ends the reading early, as the end of the file would: a file of what came
  // before it would pass for the whole range.
  if (auto damage = reader.damage()) {
    const std::string line = damageLine(job.input, *damage);
    if (!job.out.empty()) throw Failure{Failure::Kind::input, "cannot write " + job.out + ": " + line};
    progress.warning(line);
  }
  // A file without a frame is no video a player opens; the raw stream may well be empty.
  if (frames == 0 && !job.out.empty())
    throw Failure{Failure::Kind::input, "cannot write " + job.out + ": the range holds no frames"};
}

VideoDone runFrameLoop(const VideoJob& job, Progress& progress) {
  if (!job.out.empty() && sameFile(job.input, job.out))
    throw Failure{Failure::Kind::input, "cannot write " + job.out + ": it is the input"};
  VideoSource source(job.settings);
  source.open(job.input, job.ss, job.t);
  auto total = expectedTotal(job.t, source.frameRate());
  if (!total)
    throw Failure{Failure::Kind::input, "cannot count the frames of a range of " + std::to_string(job.t) + " seconds"};
  // The video source has checked the size: whole pixels, within the limits.
  const auto width = static_cast<std::int64_t>(source.W), height = static_cast<std::int64_t>(source.H);
  const std::int64_t rowBytes = width * 4;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(rowBytes * height));
  std::vector<std::uint8_t> fittedFrame(buf.size());
  // Before the models load: a file that cannot be written is refused at once.
  std::unique_ptr<FrameSink> sink = sinkFor(job, source, width, height);
  FrameMatting state = frameMatting(width, height, job.settings, !job.out.empty());
  prepareMask(job.settings);
  double busy = 0;

  video::Reader& reader = source.reader();
  SubjectSpan subjects;
  while (auto frame = reader.next()) {
    auto start = std::chrono::steady_clock::now();
    // Fitted once, into memory: the segmentation and the cut-out then read the same pixels
    // instead of resampling the frame each.
    const FittedPicture fitted =
        source.fitted(Image::fromPixels({frame->bgra, frame->width, frame->height, frame->rowBytes, PixelFormat::bgra8}));
    ctx.render(fitted.picture, fittedFrame.data(), rowBytes, source.outRect);
    state.area = fitted.area == source.outRect ? std::nullopt : std::optional(fitted.area);
    matteFrame(state,
               Image::fromPixels({.data = fittedFrame.data(), .width = int(width), .height = int(height),
                                  .rowBytes = rowBytes, .format = PixelFormat::rgba8, .rendered = true}),
               buf.data());
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (job.measure) subjects.add(subjectBox(*state.lastMask, source.outRect));
    sink->put(buf.data(), *frame);
    progress.framesDone(state.frames, *total);
  }
  endOfRange(job, reader, state.frames, progress);
  sink->close();
  return {.frames = state.frames, .busySeconds = busy, .width = width, .height = height, .subject = subjects.whole()};
}

}  // namespace

// Whatever is thrown while matting a frame (the network's run, memory in a render) ends the
// run before that frame is written: the stream holds whole frames only.
Result<VideoDone> runVideo(const VideoJob& job, Progress& progress) {
  return attempted("matting failed: ", [&] { return runFrameLoop(job, progress); });
}

std::string doneLine(const VideoDone& done) {
  char average[64];
  std::snprintf(average, sizeof average, "%.1f", done.frames > 0 ? done.busySeconds * 1000 / double(done.frames) : 0.0);
  return "done " + std::to_string(done.frames) + " frames (" + average + " ms/frame)";
}
