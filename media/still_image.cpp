// Still-image mode: a picture file in, its subject out as a picture file of the requested
// size: over full transparency, over a background, or its mask alone. "-" stands for standard
// input or standard output. The same cut-out of a picture held in memory, for a service.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "matte/matte.h"
#include "media/failure.h"
#include "media/modes.h"
#include "media/partial_file.h"
#include "media/pictures.h"

namespace {

// All of standard input; what arrived before a read error, which then fails to decode.
std::string standardInput() {
  std::string bytes;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(chunk, std::size_t(n));
  }
}

Image decodedPicture(const std::string& path) {
  auto picture = path == "-" ? Image::fromBytes(standardInput()) : Image::fromFile(path);
  if (!picture) throw Failure{Failure::Kind::input, "cannot read " + path};
  return *picture;
}

[[noreturn]] void cannotWrite(const std::string& out, const std::string& reason,
                              Failure::Kind kind = Failure::Kind::other) {
  throw Failure{kind, "cannot write " + out + ": " + reason};
}

// The files the job reads, which its output must never replace, and the format its name asks
// for, which a --format must not contradict.
void refuseUnfitTarget(const StillJob& job, const imaging::Encoding& encoding) {
  if (auto unfit = unfitEncoding(encoding)) cannotWrite(job.out, *unfit, Failure::Kind::input);
  if (job.out == "-") return;
  if (job.settings.format && *job.settings.format != encoding.format)
    cannotWrite(job.out, "its name asks for " + extensionOf(encoding.format) + ", not --format " +
                             extensionOf(*job.settings.format), Failure::Kind::input);
  for (const std::string& input : {job.image, job.settings.background})
    if (!input.empty() && input != "-" && sameFile(input, job.out))
      cannotWrite(job.out, "it is the input", Failure::Kind::input);
}

// Every step up to the file written, each failure thrown where it is met. The output is opened
// first, so that one that cannot be written is refused before the network runs.
PictureReport cutOut(const StillJob& job) {
  const auto start = std::chrono::steady_clock::now();
  const imaging::Encoding encoding = encodingFor(job.out, job.settings);
  refuseUnfitTarget(job, encoding);
  OutputFile file;
  if (job.out != "-")
    if (auto reason = file.start(job.out)) cannotWrite(job.out, *reason);
  const std::optional<Image> behind = background(job.settings.background);
  const SizedPicture sized = sizedPicture(decodedPicture(job.image), job.settings, job.out);
  const FinishedPicture out = finishedPicture(cutOutPicture(sized, behind, job.settings, job.image), job.settings, job.measure);
  if (auto error = ctx.writeTo(job.out == "-" ? STDOUT_FILENO : file.fd(), out.image, encoding))
    cannotWrite(job.out, *error);
  if (job.out != "-")
    if (auto error = file.finish()) cannotWrite(job.out, *error);
  return {.name = job.image,
          .input = job.image,
          .output = job.out,
          .ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
          .width = out.width,
          .height = out.height,
          .subject = out.subject};
}

// The in-memory job's background: a picture's bytes, or a colour; never a file.
std::optional<Image> backgroundOf(const PictureJob& job) {
  if (job.backgroundPicture) {
    auto picture = Image::fromBytes(*job.backgroundPicture);
    if (!picture) throw Failure{Failure::Kind::input, "cannot read the background"};
    return picture;
  }
  if (job.settings.background.empty()) return std::nullopt;
  auto colour = backgroundColour(job.settings.background);
  if (!colour) throw Failure{Failure::Kind::input, "cannot read " + job.settings.background};
  return Image::color(*colour);
}

PictureDone cutOutInMemory(const PictureJob& job) {
  imaging::Encoding encoding = encodingFor(job.format, job.settings);
  if (job.backgroundPicture && !job.settings.maskOnly) encoding.components = imaging::Components::rgb;
  if (auto unfit = unfitEncoding(encoding)) cannotWrite("-", *unfit, Failure::Kind::input);
  const std::optional<Image> behind = backgroundOf(job);
  auto decoded = Image::fromBytes(job.picture);
  if (!decoded) throw Failure{Failure::Kind::input, "cannot read -"};
  const SizedPicture sized = sizedPicture(*decoded, job.settings, "-", job.maxPixels);
  const FinishedPicture out = finishedPicture(cutOutPicture(sized, behind, job.settings, "-"), job.settings, true);
  PictureDone done{.width = out.width, .height = out.height, .subject = *out.subject};
  if (auto error = ctx.writeTo(done.bytes, out.image, encoding)) cannotWrite("-", *error);
  return done;
}

}  // namespace

// Whatever else goes wrong (the network's run, memory in a render) leaves no file behind: the
// file only appears once it is written whole.
Result<PictureReport> runStillImage(const StillJob& job) {
  return attempted("cannot write " + job.out + ": ", [&] { return cutOut(job); });
}

Result<PictureDone> runPicture(const PictureJob& job) {
  return attempted("cannot write -: ", [&] { return cutOutInMemory(job); });
}
