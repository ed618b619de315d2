#pragma once
// The tool's three ends, each one job: its own paths and settings in, its outcome back as a
// value. A mode writes its progress lines through the Log it is handed; it never writes a
// failure line and never ends the process: its caller does both.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "imaging/context.h"
#include "imaging/image.h"
#include "matte/settings.h"
#include "media/failure.h"
#include "media/pictures.h"

// Where a mode's progress lines go, one at a time, as they happen.
using Log = std::function<void(const std::string& line)>;

// One picture file in, one picture file out; "-" stands for standard input or output.
struct StillJob {
  std::string image, out;
  Settings settings{};
};
std::optional<Failure> runStillImage(const StillJob& job);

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
// gets its failure line in the log and the run goes on; the failure handed back is one that
// ends the whole run.
struct FolderJob {
  std::string imageDir, outDir;
  Settings settings{};
};
struct FolderDone {
  std::size_t written = 0, total = 0;
};
Result<FolderDone> runFolder(const FolderJob& job, const Log& log);
// "done N frames", N the pictures written.
std::string doneLine(const FolderDone& done);

// A time range [ss, ss + t) of a video, matted frame by frame into a video file (out), or as
// raw frames into the stream descriptor when out is empty.
struct VideoJob {
  std::string input;
  double ss = 0, t = 0;
  std::string out{};
  Settings settings{};
  int stream = STDOUT_FILENO;
};
struct VideoDone {
  std::int64_t frames = 0;
  double busySeconds = 0;  // matting alone: decoding and writing left out
};
Result<VideoDone> runVideo(const VideoJob& job, const Log& log);
// "done N frames (X ms/frame)", X the matting time per frame.
std::string doneLine(const VideoDone& done);
