#pragma once
// The tool's three ends, each one job: its own paths and settings in, its outcome back as a
// value. A mode tells how it goes through the Progress it is handed; it never writes a
// failure line and never ends the process: its caller does both.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/context.h"
#include "imaging/image.h"
#include "matte/settings.h"
#include "media/failure.h"
#include "media/pictures.h"

// One picture's way through a job: what was read and written, or why not.
struct PictureReport {
  std::string name;    // the picture's file name (in a folder), else its path
  std::string input, output;
  std::optional<std::string> failure{};  // its failure line
  double ms = 0;                           // the time spent on it
  std::int64_t width = 0, height = 0;      // of what was written
  std::optional<SubjectBox> subject{};     // when the job measures it
};

// What a running mode tells as it goes, in order. Its calls come from the mode's threads, one
// at a time.
class Progress {
 public:
  virtual ~Progress() = default;
  // Video: `frames` written, of the `total` the range should hold.
  virtual void framesDone(std::int64_t frames, std::int64_t total) = 0;
  // Folder: the picture numbered `number` of `total` is written, or has failed.
  virtual void pictureDone(std::size_t number, std::size_t total, const PictureReport& picture) = 0;
  // Something a person should know that does not end the run.
  virtual void warning(const std::string& line) = 0;
};

// One picture file in, one picture file out; "-" stands for standard input or output. With
// measure, the report says where the subject lies.
struct StillJob {
  std::string image, out;
  Settings settings{};
  bool measure = false;
};
Result<PictureReport> runStillImage(const StillJob& job);

// One picture held in memory, cut out as its settings ask and encoded in memory: what a
// service answers with. No file is read or written: the background is a colour
// (settings.background, "#rrggbb") or a picture's bytes. Its lines name the picture and the
// output "-", as the command line does for standard input and output.
struct PictureJob {
  std::string_view picture;  // the picture file's bytes
  Settings settings{};
  imaging::FileFormat format = imaging::FileFormat::png;
  std::optional<std::string_view> backgroundPicture{};
  std::int64_t maxPixels = imaging::kMaxPixels;  // of the output
};
struct PictureDone {
  std::string bytes{};  // the encoded picture
  std::int64_t width = 0, height = 0;
  SubjectBox subject;
};
Result<PictureDone> runPicture(const PictureJob& job);

// Every picture at the top level of imageDir, each cut out into outDir. A picture that fails
// is told to the progress and the run goes on; the failure handed back is one that ends the
// whole run.
struct FolderJob {
  std::string imageDir, outDir;
  Settings settings{};
  bool measure = false;
};
struct FolderDone {
  std::size_t written = 0, total = 0;
};
Result<FolderDone> runFolder(const FolderJob& job, Progress& progress);
// "done N frames", N the pictures written.
std::string doneLine(const FolderDone& done);

// A time range [ss, ss + t) of a video, matted frame by frame into a video file (out), or as
// raw frames into the stream descriptor when out is empty. With measure, what is done says
// where the subject lies over the whole range.
struct VideoJob {
  std::string input;
  double ss = 0, t = 0;
  std::string out{};
  Settings settings{};
  int stream = STDOUT_FILENO;
  bool measure = false;
};
struct VideoDone {
  std::int64_t frames = 0;
  double busySeconds = 0;  // matting alone: decoding and writing left out
  std::int64_t width = 0, height = 0;
  std::optional<SubjectBox> subject{};  // the box around every frame's, the mean share kept whole
};
Result<VideoDone> runVideo(const VideoJob& job, Progress& progress);
// "done N frames (X ms/frame)", X the matting time per frame.
std::string doneLine(const VideoDone& done);
