/*
 * Builds the two texts printed on standard output for --help and --version. The help is one fixed
 * raw string listing the calling forms and every option with its default. The version text gathers
 * the tool's version and the lines that the segmentation, picture and video libraries give about
 * their own setup and versions.
 */
#include "cli/help.h"

#include "imaging/image.h"
#include "segmentation/segmentation.h"
#include "video/video.h"

// The defaults written in this text are typed out by hand and not read from Settings, Args or
// ServiceOptions, so a default changed there has to be changed here too. The option names must
// also match the keys that apply and applyService compare against, or the help will describe
// options the parser drops.
std::string helpText() {
  return R"(quelm-matte cuts the subject out of a picture, or out of every frame of a video range.

usage: quelm-matte --image <picture> --out <png|webp|jpg> [--size WxH] [options]
       quelm-matte --image-dir <folder> --out-dir <folder> [--size WxH] [options]
       quelm-matte --in <video> --ss <sec> --t <sec> [--size WxH] [options] --out <webm|mov>
       quelm-matte --in <video> --ss <sec> --t <sec> [--size WxH] [options] > frames.rgba
       quelm-matte --serve HOST:PORT [options]
       quelm-matte --help | --version

A picture's output format follows the --out name; "-" reads standard input or writes standard
output. A folder's pictures become <name>.png in --out-dir. Without --out, a video range
becomes raw 8-bit RGBA frames on standard output.

options (each takes a value):
  --size WxH           output size (default: the picture's own; 1080x1920 for video)
  --fit MODE           how a picture meets --size: stretch (default), contain (whole, with
                       transparent bars) or cover (filled, cropped about the centre)
  --mode MODE          subject (default): every foreground subject; person: persons only
  --erode PIXELS       shrinks the mask by this many output pixels (default 1.0)
  --feather SIGMA      softens the mask edge, in output pixels (default 1.5)
  --decontaminate B    cleans the background's colour from the edge (default on; 0, false
                       or off keep the picture's own edge colours)
  --smooth S           video: steadies the mask over time, 0 to 0.95 (default 0.3; 0 off)
  --mask-only B        writes the mask alone (default off; 1 on)
  --background BG      #rrggbb or a picture file: the cut-out over it, opaque (default none)
  --trim PIXELS        pictures: cut to the subject's box and this margin (default: not cut)
  --format F           png (default), webp or jpg: for --out-dir, and for --out -
  --report FILE.json   writes a report of every picture, or of the video run, at the end
  --ss SECONDS         video: start of the range (default 0)
  --t SECONDS          video: length of the range (required)

service options (with --serve; the options above are each request's defaults):
  --queue N            cut-out requests held at once, beyond which 503 (default 4 per core)
  --max-bytes N        the largest request body (default 67108864, 64 MiB)
  --max-pixels N       the largest picture and output, in pixels (default 40000000)
  --request-seconds S  the longest a cut-out may take (default 60)
  --drain-seconds S    after SIGTERM, how long requests in flight may take (default 30)
  --token-file F       requests must bear "Authorization: Bearer" and the file's first line
                       (default: QUELM_TOKEN from the environment, else none)

Progress and every failure go to standard error; a failure is one line and exit status 1.
)";
}

// Lines appear in a fixed order: the tool's name and version, then one line per entry of the
// segmentation setup description, then the picture library's version, then the video libraries'
// versions, each ending in a newline.
std::string versionText() {
  std::string text = std::string("quelm-matte ") + QUELM_VERSION + "\n";
  for (const std::string& line : segmentation::setupDescription()) text += line + "\n";
  return text + imaging::pictureLibraryVersion() + "\n" + video::libraryVersions() + "\n";
}
