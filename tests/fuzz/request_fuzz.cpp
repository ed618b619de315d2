// Whole HTTP requests, through the service as one from a socket goes: httplib's parsing, the
// token, the routes, the limits, the options of the query and the form, the form's parts and
// the pictures' headers, into a job or a refusal. The job itself is a stand-in: decoding and
// cutting out pictures is picture_fuzz's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/service.h"

namespace {

// A job reaches the workers only once its picture's header has read.
Result<PictureDone> standIn(const PictureJob& job) {
  if (job.picture.empty()) std::abort();
  return PictureDone{.bytes = "picture", .width = 1, .height = 1, .subject = {}};
}

Service& service() {
  static Service* const running = [] {
    auto* s = new Service({.options = {.maxBytes = 1 << 16, .maxPixels = 1 << 16, .requestSeconds = 5},
                           .token = "t",
                           .workers = 1,
                           .run = standIn});
    s->ready();
    return s;
  }();
  return *running;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer = service().answer(std::string(reinterpret_cast<const char*>(data), size));
  // A request the service itself fails on is a fault of ours, whatever was sent.
  if (answer.starts_with("HTTP/1.1 500")) std::abort();
  return 0;
}
