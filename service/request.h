#pragma once
// What one cut-out request asks for, read from its options and its pictures before any pixel
// is decoded: a job the workers can run, or the reason there is none. No socket and no HTTP
// library here: the server hands over what it read, so tests and the fuzz target can too.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/context.h"
#include "matte/settings.h"
#include "media/failure.h"
#include "media/modes.h"

// A request's parts as they arrived.
struct RequestParts {
  // Options by name without the dashes (the query's parameters, then the form's text fields),
  // in their order.
  std::vector<std::pair<std::string, std::string>> options{};
  // The picture's bytes: the body, or the form's "image" part.
  std::string picture{};
  // The form's "background" part, when it is a file.
  std::optional<std::string> backgroundPicture{};
};

// What every request starts from: the options the server was started with.
struct RequestDefaults {
  Settings settings{};
  // The bytes of the picture file the server's --background named, read once at start-up and
  // shared by every job that keeps it.
  std::shared_ptr<const std::string> backgroundPicture{};
  // The most pixels of a picture sent, and of the size written (the service's --max-pixels).
  std::int64_t maxPixels = imaging::kMaxPixels;
};

// A request's job, owning its bytes.
struct CutoutJob {
  std::string picture{};
  std::shared_ptr<const std::string> backgroundPicture{};
  Settings settings{};
  imaging::FileFormat format = imaging::FileFormat::png;
  std::int64_t maxPixels = imaging::kMaxPixels;

  // The job as runPicture takes it; it reads this one's bytes, which must outlive it.
  PictureJob pictureJob() const;
};

// The job the parts ask for, or why there is none: an option that does not read, a picture
// whose header does not read (Failure::Kind::input), a picture or a size over the limit
// (tooLarge). Each line names the field or the picture as the command line would.
Result<CutoutJob> cutoutJob(RequestParts parts, const RequestDefaults& defaults);

// The media type of a picture in this format.
const char* mediaType(imaging::FileFormat format);
