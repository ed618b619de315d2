// Still-image mode: a picture file in, its subject out as a picture file of the requested
// size: over full transparency, over a background, or its mask alone. "-" stands for standard
// input or standard output.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "matte/matte.h"
#include "media/failure.h"
#include "media/modes.h"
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

std::optional<std::string> written(const Image& image, const StillJob& job) {
  if (job.out == "-") return ctx.writeTo(STDOUT_FILENO, image, encodingFor(job.out, job.settings));
  return writePicture(image, job.out, job.settings);
}

// Every step up to the file written, each failure thrown where it is met.
void cutOut(const StillJob& job) {
  if (auto unfit = unfitEncoding(encodingFor(job.out, job.settings)))
    throw Failure{Failure::Kind::input, "cannot write " + job.out + ": " + *unfit};
  const std::optional<Image> behind = background(job.settings.background);
  const SizedPicture sized = sizedPicture(decodedPicture(job.image), job.settings, job.out);
  if (auto error = written(cutOutPicture(sized, behind, job.settings, job.image).output, job))
    throw Failure{Failure::Kind::other, "cannot write " + job.out + ": " + *error};
}

}  // namespace

// Whatever else goes wrong (the network's run, memory in a render) leaves no file behind: the
// file only appears once it is written whole.
std::optional<Failure> runStillImage(const StillJob& job) {
  return attempted("cannot write " + job.out + ": ", [&] { cutOut(job); });
}
