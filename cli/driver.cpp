#include "cli/driver.h"

#include <csignal>
#include <cstdlib>

#include "cli/diagnostics.h"
#include "cli/heap.h"
#include "service/service.h"

namespace {

constexpr const char* kStillImageUsage = "usage: quelm-matte --image <png|jpg> --out <png> [--size WxH]";
constexpr const char* kFolderUsage = "usage: quelm-matte --image-dir <folder> --out-dir <folder> [--size WxH]";
constexpr const char* kVideoUsage = "usage: quelm-matte --in <video> --ss <sec> --t <sec> --size WxH";

// A failure's line, and status 1.
int failed(const Failure& failure, const Log& log) {
  log(failure.line);
  return 1;
}

int stillStatus(const Args& a, const Log& log) {
  if (auto failure = runStillImage({.image = a.image, .out = a.out, .settings = a.settings}))
    return failed(*failure, log);
  log("done 1 frames");
  return 0;
}

int folderStatus(const Args& a, const Log& log) {
  auto done = runFolder({.imageDir = a.imageDir, .outDir = a.outDir, .settings = a.settings}, log);
  if (!done) return failed(done.failure(), log);
  log(doneLine(*done));
  return done->written == done->total ? 0 : 1;
}

int videoStatus(const Args& a, const Log& log) {
  auto done = runVideo({.input = a.input, .ss = a.ss, .t = a.t, .out = a.out, .settings = a.settings}, log);
  if (!done) return failed(done.failure(), log);
  log(doneLine(*done));
  return 0;
}

int usage(const char* line, const Log& log) {
  log(line);
  return 1;
}

}  // namespace

Dispatch dispatch(const Args& options) {
  if (!options.service.address.empty()) return Dispatch::serve;
  if (!options.image.empty()) return options.out.empty() ? Dispatch::stillImageUsage : Dispatch::stillImage;
  if (!options.imageDir.empty()) return options.outDir.empty() ? Dispatch::folderUsage : Dispatch::folder;
  if (!options.input.empty() && options.t > 0) return Dispatch::video;
  return Dispatch::videoUsage;
}

int runJob(const Args& options, const Log& log) {
  switch (dispatch(options)) {
    case Dispatch::serve: return serve(options.service, options.settings, log);
    case Dispatch::stillImage: return stillStatus(options, log);
    case Dispatch::folder: return folderStatus(options, log);
    case Dispatch::video: return videoStatus(options, log);
    case Dispatch::stillImageUsage: return usage(kStillImageUsage, log);
    case Dispatch::folderUsage: return usage(kFolderUsage, log);
    case Dispatch::videoUsage: break;
  }
  return usage(kVideoUsage, log);
}

void drive(int argc, const char* const* argv) {
  prepareHeap();
  // A closed pipe shows up as a failed write, which the modes report, instead of a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  args = parse(argc, argv);
  const int status = runJob(args, [](const std::string& line) { log(line); });
  // A service whose drain ran out of time leaves jobs running on its threads: the process ends
  // without the static destructors that would take the networks from under them.
  if (dispatch(args) == Dispatch::serve) std::_Exit(status);
  std::exit(status);
}
