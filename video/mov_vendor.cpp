// FFmpeg's MOV muxer signs every video sample description with a vendor of its own ("FFMP"),
// which no option changes. Editing programs read that field as the file's maker, and take a
// ProRes file best when it names the vendor Apple's own writers name; so the finished file's
// ProRes descriptions are signed again, in place: the field keeps its size and place.
#include "video/mov_vendor.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace video {
namespace {

std::uint64_t bigEndian(const char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<std::uint8_t>(p[i]);
  return value;
}

// Calls found(offset of the box's body, its length, its type) for each box in [begin, end)
// of the buffer; false when a box does not fit.
template <class Found>
bool forEachBox(const std::vector<char>& data, std::size_t begin, std::size_t end, Found found) {
  while (begin + 8 <= end) {
    std::uint64_t size = bigEndian(&data[begin], 4), header = 8;
    if (size == 1) {
      if (begin + 16 > end) return false;
      size = bigEndian(&data[begin + 8], 8), header = 16;
    } else if (size == 0) {
      size = end - begin;
    }
    if (size < header || size > end - begin) return false;
    found(begin + header, std::size_t(size - header), std::string_view(&data[begin + 4], 4));
    begin += size;
  }
  return true;
}

bool isProRes(std::string_view type) { return type.size() == 4 && type.starts_with("ap") && type != "apdt"; }

// Each ProRes sample entry of the sample descriptions under this box, signed with vendor.
void sign(std::vector<char>& data, std::size_t begin, std::size_t end, const char* vendor) {
  forEachBox(data, begin, end, [&](std::size_t body, std::size_t length, std::string_view type) {
    if (type == "trak" || type == "mdia" || type == "minf" || type == "stbl") return sign(data, body, body + length, vendor);
    if (type != "stsd" || length < 8) return;
    // Version and flags, the entry count, then entries: reserved 6, reference index 2,
    // version 2, revision 2, vendor 4.
    forEachBox(data, body + 8, body + length, [&](std::size_t entry, std::size_t size, std::string_view format) {
      if (isProRes(format) && size >= 16) std::memcpy(&data[entry + 12], vendor, 4);
    });
  });
}

}  // namespace

std::optional<std::string> signProResDescriptions(const std::string& path, const char* vendor) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return "the file cannot be opened again to sign it";
  file.seekg(0, std::ios::end);
  const std::uint64_t length = std::uint64_t(file.tellg());
  for (std::uint64_t at = 0; at + 8 <= length;) {
    char header[16];
    file.seekg(std::streamoff(at));
    if (!file.read(header, 8)) break;
    std::uint64_t size = bigEndian(header, 4), headerSize = 8;
    if (size == 1) {
      if (!file.read(header + 8, 8)) break;
      size = bigEndian(header + 8, 8), headerSize = 16;
    } else if (size == 0) {
      size = length - at;
    }
    if (size < headerSize || size > length - at) break;
    if (std::string_view(header + 4, 4) == "moov") {
      std::vector<char> moov(size - headerSize);
      file.seekg(std::streamoff(at + headerSize));
      if (!file.read(moov.data(), std::streamsize(moov.size()))) return "the file's index cannot be read";
      sign(moov, 0, moov.size(), vendor);
      file.seekp(std::streamoff(at + headerSize));
      if (!file.write(moov.data(), std::streamsize(moov.size())) || !file.flush()) return "the file's index cannot be written";
      return std::nullopt;
    }
    at += size;
  }
  return "the file has no index";
}

}  // namespace video
