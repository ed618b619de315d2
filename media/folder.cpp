// Folder mode: every picture at the top level of a folder, cut out into another folder in one
// run. The networks load once, and the pictures go through a pipeline one deep on each side:
// while the network works on one picture, the next is decoded and the one before is rendered
// and encoded, so neither core waits on the single-threaded decoders and encoders.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "matte/matte.h"
#include "media/failure.h"
#include "media/modes.h"
#include "media/partial_file.h"
#include "media/pictures.h"

namespace fs = std::filesystem;

namespace {

// One picture on its way through, with its report. Once it has failed it carries its line and
// nothing more is done with it.
struct Picture {
  PictureReport report;  // its name, source and target as the lines show them
  std::optional<SizedPicture> sized{};
  std::optional<MattedPicture> matted{};
};

// A path in a folder as typed on the command line.
std::string inside(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Whether a file's name says it is a picture, whatever it holds.
bool namedAsPicture(const std::string& name) {
  static const std::set<std::string> extensions{"jpg", "jpeg", "jpe", "png", "webp", "gif", "tif",
                                                "tiff", "heic", "heif", "avif", "bmp", "jp2", "jxl"};
  std::string extension = fs::path(name).extension().string();
  if (extension.empty()) return false;
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extensions.contains(extension.substr(1));
}

// The pictures at the top level, in the order of their names: each file that holds a picture,
// whatever its name, and each whose name says it is one, which then fails if it holds none
// rather than be passed over without a word.
std::vector<std::string> pictureNames(const std::string& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) throw Failure{Failure::Kind::input, "cannot read " + folder + ": " + error.message()};
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file(error) && (namedAsPicture(name) || imaging::isPictureFile(inside(folder, name))))
      names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

// Each picture's way, <name>.png in the output folder. A picture whose output would replace a
// picture of the folder (the output folder is the input folder), or the output of another
// picture (two that differ only in their extension), fails instead.
std::vector<Picture> picturesFor(const FolderJob& job, const std::vector<std::string>& names) {
  const std::string extension = std::string(".").append(extensionOf(job.settings.format.value_or(imaging::FileFormat::png)));
  std::vector<Picture> pictures;
  for (const auto& name : names)
    pictures.push_back({.report = {.name = name,
                                   .input = inside(job.imageDir, name),
                                   .output = inside(job.outDir, fs::path(name).stem().string() + extension)}});
  std::map<FileId, const Picture*> sources;
  for (const Picture& picture : pictures)
    if (auto id = fileId(picture.report.input)) sources.emplace(*id, &picture);
  std::set<std::string> targets;
  for (Picture& picture : pictures) {
    PictureReport& report = picture.report;
    auto id = fileId(report.output);
    auto replaced = id ? sources.find(*id) : sources.end();
    if (replaced != sources.end())
      report.failure = "cannot write " + report.output + ": " +
                       (replaced->second == &picture ? "it is the input" : "it is another picture of the folder");
    else if (!targets.insert(report.output).second)
      report.failure = "cannot write " + report.output + ": another picture of the folder is written there";
  }
  return pictures;
}

// Runs step on the picture unless it has failed already, and counts its time. Whatever the step
// throws (memory, the network's run, a render) becomes the picture's failure line in the still
// mode's wording, and the run goes on with the next picture.
template <class Step>
Picture advanced(Picture picture, Step step) {
  PictureReport& report = picture.report;
  if (report.failure) return picture;
  const auto start = std::chrono::steady_clock::now();
  if (auto failure = attempted("cannot write " + report.output + ": ", [&] { step(picture); })) {
    report.failure = failure->line;
    picture.sized.reset(), picture.matted.reset();
  }
  report.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return picture;
}

class Run {
 public:
  Run(const FolderJob& job, Progress& progress) : job_(job), progress_(progress) {}

  FolderDone operator()() {
    const imaging::FileFormat format = job_.settings.format.value_or(imaging::FileFormat::png);
    if (auto unfit = unfitEncoding(encodingFor(format, job_.settings)))
      throw Failure{Failure::Kind::input, "cannot write " + job_.outDir + ": " + *unfit};
    std::vector<Picture> pictures = picturesFor(job_, pictureNames(job_.imageDir));
    std::error_code error;
    fs::create_directories(job_.outDir, error);
    if (error) throw Failure{Failure::Kind::other, "cannot write " + job_.outDir + ": " + error.message()};
    behind_ = background(job_.settings.background);
    prepareMask(job_.settings);
    return throughPipeline(std::move(pictures));
  }

 private:
  void decode(Picture& picture) const {
    auto decoded = Image::fromFile(picture.report.input);
    if (!decoded) throw Failure{Failure::Kind::input, "cannot read " + picture.report.input};
    picture.sized = sizedPicture(*decoded, job_.settings, picture.report.output);
  }

  void cutOut(Picture& picture) const {
    picture.matted = cutOutPicture(*picture.sized, behind_, job_.settings, picture.report.input);
    picture.sized.reset();
  }

  // Trimmed and measured as the job asks, rendered and written.
  void writeOut(Picture& picture) const {
    PictureReport& report = picture.report;
    const FinishedPicture out = finishedPicture(*picture.matted, job_.settings, job_.measure);
    picture.matted.reset();
    report.width = out.width, report.height = out.height, report.subject = out.subject;
    if (auto error = writePicture(out.image, report.output, job_.settings))
      throw Failure{Failure::Kind::other, "cannot write " + report.output + ": " + *error};
  }

  // Renders and writes the picture, then tells it. Whether it was written.
  bool finished(Picture picture, std::size_t number, std::size_t total) const {
    picture = advanced(std::move(picture), [&](Picture& p) { writeOut(p); });
    progress_.pictureDone(number, total, picture.report);
    return !picture.report.failure;
  }

  FolderDone throughPipeline(std::vector<Picture> pictures) const {
    FolderDone done{.total = pictures.size()};
    std::future<Picture> decoding;
    std::future<bool> writing;
    auto decodeNext = [&](std::size_t i) {
      return std::async(std::launch::async,
                        [this](Picture p) { return advanced(std::move(p), [&](Picture& q) { decode(q); }); },
                        std::move(pictures[i]));
    };
    if (done.total > 0) decoding = decodeNext(0);
    for (std::size_t i = 0; i < done.total; ++i) {
      Picture picture = decoding.get();
      if (i + 1 < done.total) decoding = decodeNext(i + 1);
      picture = advanced(std::move(picture), [&](Picture& p) { cutOut(p); });
      // One picture written at a time, so its lines come out in the pictures' order.
      if (writing.valid()) done.written += writing.get();
      writing = std::async(std::launch::async, [this, i, total = done.total](Picture p) { return finished(std::move(p), i + 1, total); },
                           std::move(picture));
    }
    if (writing.valid()) done.written += writing.get();
    return done;
  }

  const FolderJob& job_;
  Progress& progress_;
  std::optional<Image> behind_;
};

}  // namespace

// What fails outside any one picture (the folders, the background, the networks' set-up,
// memory) ends the run.
Result<FolderDone> runFolder(const FolderJob& job, Progress& progress) {
  return attempted("cannot write " + job.outDir + ": ", Run(job, progress));
}

std::string doneLine(const FolderDone& done) { return "done " + std::to_string(done.written) + " frames"; }
