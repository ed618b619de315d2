/*
 * Turns the parsed options into one job and its exit status. runJob handles help and the version
 * first, then the mode that dispatch picks: a mode missing its output gets its usage line, and any
 * option the parser refused stops the run before any work. A service runs on its own. The three
 * other modes go through reported, which wraps the still, folder or video runner and, when
 * --report is given, opens the report file first and writes the collected JSON after the job.
 * drive prepares the heap, parses into the global args, picks the console and ends the process.
 */
#include "cli/driver.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "cli/diagnostics.h"
#include "cli/heap.h"
#include "cli/help.h"
#include "cli/report.h"
#include "media/partial_file.h"
#include "service/service.h"

namespace {

constexpr const char* kStillImageUsage = "usage: quelm-matte --image <png|jpg> --out <png> [--size WxH]";
constexpr const char* kFolderUsage = "usage: quelm-matte --image-dir <folder> --out-dir <folder> [--size WxH]";
constexpr const char* kVideoUsage = "usage: quelm-matte --in <video> --ss <sec> --t <sec> --size WxH";

// A failure's line, and status 1.
int failed(const Failure& failure, Console& console) {
  console.line(failure.line);
  return 1;
}

int stillStatus(const Args& a, Console& console, Report* report) {
  // Measurements are taken only when a report will hold them.
  auto done = runStillImage({.image = a.image, .out = a.out, .settings = a.settings, .measure = report != nullptr});
  // A failed still job still enters the report, as a picture carrying its failure line, so the
  // report is never empty for a run that was tried.
  if (report) report->add(done ? *done : PictureReport{.name = a.image, .input = a.image, .output = a.out,
                                                       .failure = done.failure().line});
  if (!done) return failed(done.failure(), console);
  console.line("done 1 frames");
  return 0;
}

int folderStatus(const Args& a, Console& console, Report* report) {
  std::optional<ReportingConsole> reporting;
  // With a report, progress passes through a ReportingConsole bound to it; without one, it goes
  // straight to the console.
  if (report) reporting.emplace(console, *report);
  auto done = runFolder({.imageDir = a.imageDir, .outDir = a.outDir, .settings = a.settings, .measure = report != nullptr},
                        reporting ? *reporting : console);
  if (!done) {
    if (report) report->failed(done.failure().line);
    return failed(done.failure(), console);
  }
  console.line(doneLine(*done));
  // A folder that ran to the end still exits with 1 if any picture was not written: 38 of 40
  // written gives status 1.
  return done->written == done->total ? 0 : 1;
}

int videoStatus(const Args& a, Console& console, Report* report) {
  const VideoJob job{.input = a.input, .ss = a.ss, .t = a.t, .out = a.out, .settings = a.settings, .measure = report != nullptr};
  auto done = runVideo(job, console);
  // The report gets the job and its outcome whether it succeeded or failed.
  if (report) report->addVideo(job, done);
  if (!done) return failed(done.failure(), console);
  console.line(doneLine(*done));
  return 0;
}

const char* modeName(Dispatch mode) {
  return mode == Dispatch::stillImage ? "still" : mode == Dispatch::folder ? "folder" : "video";
}

// The mode's job, its report written whole at the end when one is asked for; the report's
// file is opened first, so that one that cannot be written is refused before any work.
int reported(Dispatch mode, const Args& a, Console& console) {
  auto run = [&](Report* report) {
    if (mode == Dispatch::stillImage) return stillStatus(a, console, report);
    if (mode == Dispatch::folder) return folderStatus(a, console, report);
    return videoStatus(a, console, report);
  };
  if (a.report.empty()) return run(nullptr);
  OutputFile file;
  // A report file that cannot be opened ends the run with status 1 before the job starts.
  if (auto reason = file.start(a.report)) return failed({.line = "cannot write " + a.report + ": " + *reason}, console);
  Report report(modeName(mode));
  const int status = run(&report);
  const std::string text = report.text();
  // A short write turns the run into a failure with status 1, even when the job itself succeeded.
  if (::write(file.fd(), text.data(), text.size()) != ssize_t(text.size()))
    return failed({.line = "cannot write " + a.report + ": the report was cut short"}, console);
  if (auto reason = file.finish()) return failed({.line = "cannot write " + a.report + ": " + *reason}, console);
  return status;
}

int usage(const char* line, Console& console) {
  console.line(line);
  return 1;
}

// What --help and --version print, on standard output.
int printed(const std::string& text) {
  // Partial writes are resumed; a failed write, such as to a closed standard output, gives status
  // 1 because drive ignores SIGPIPE.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return 1;
    done += std::size_t(n);
  }
  return 0;
}

}  // namespace

// The order of the checks is the precedence: --serve wins over --image, which wins over
// --image-dir. Video needs --t above 0, so "--in clip.mp4" with no --t gets the video usage line.
Dispatch dispatch(const Args& options) {
  if (!options.service.address.empty()) return Dispatch::serve;
  if (!options.image.empty()) return options.out.empty() ? Dispatch::stillImageUsage : Dispatch::stillImage;
  if (!options.imageDir.empty()) return options.outDir.empty() ? Dispatch::folderUsage : Dispatch::folder;
  if (!options.input.empty() && options.t > 0) return Dispatch::video;
  return Dispatch::videoUsage;
}

int runJob(const Args& options, Console& console) {
  if (options.help) return printed(helpText());
  if (options.version) return printed(versionText());
  const Dispatch mode = dispatch(options);
  switch (mode) {
    case Dispatch::stillImageUsage: return usage(kStillImageUsage, console);
    case Dispatch::folderUsage: return usage(kFolderUsage, console);
    case Dispatch::videoUsage: return usage(kVideoUsage, console);
    case Dispatch::serve:
    case Dispatch::stillImage:
    case Dispatch::folder:
    case Dispatch::video: break;
  }
  // Usage lines come first, so a missing --out is reported before a refused option. The map is
  // ordered by key, so with both --fit and --trim refused, the --fit line is shown.
  if (!options.unusable.empty()) return usage(options.unusable.begin()->second.c_str(), console);
  if (mode == Dispatch::serve)
    return serve(options.service, options.settings, [&](const std::string& line) { console.line(line); });
  return reported(mode, options, console);
}

void drive(int argc, const char* const* argv) {
  prepareHeap();
  // A closed pipe shows up as a failed write, which the modes report, instead of a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // The result is stored in the global args, which dispatch reads again below to choose how the
  // process ends.
  args = parse(argc, argv);
  std::unique_ptr<Console> console =
      isatty(STDERR_FILENO) ? terminalConsole(STDERR_FILENO) : lineConsole([](const std::string& line) { log(line); });
  const int status = runJob(args, *console);
  // Neither exit runs the destructors of locals, so the console is destroyed here to erase a live
  // line still on the terminal.
  console.reset();
  // A service whose drain ran out of time leaves jobs running on its threads: the process ends
  // without the static destructors that would take the networks from under them.
  if (dispatch(args) == Dispatch::serve) std::_Exit(status);
  // std::exit runs the static destructors that the service path skips.
  std::exit(status);
}
