#include "video/video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace video {
namespace {

std::string numbered(const char* library, unsigned version) {
  return std::string(library) + " " + std::to_string(AV_VERSION_MAJOR(version)) + "." +
         std::to_string(AV_VERSION_MINOR(version)) + "." + std::to_string(AV_VERSION_MICRO(version));
}

}  // namespace

// The versions linked at run time, which a bug report needs, not those compiled against.
std::string libraryVersions() {
  return numbered("libavformat", avformat_version()) + ", " + numbered("libavcodec", avcodec_version()) + ", " +
         numbered("libavutil", avutil_version());
}

}  // namespace video
