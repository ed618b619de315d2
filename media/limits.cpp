#include "media/limits.h"

#include <algorithm>

#include "imaging/image.h"

namespace {
// Renders address rows and columns with 32-bit sizes in places (PNG, the networks' input).
constexpr std::int64_t kMaxSide = 1 << 20;

// "120 million", "2.5 million", "1500": a limit as a person reads it.
std::string millions(std::int64_t pixels) {
  if (pixels % 1'000'000 == 0) return std::to_string(pixels / 1'000'000) + " million";
  if (pixels >= 1'000'000 && pixels % 100'000 == 0)
    return std::to_string(pixels / 1'000'000) + "." + std::to_string(pixels / 100'000 % 10) + " million";
  return std::to_string(pixels);
}
}  // namespace

std::optional<std::string> sizeProblem(std::int64_t width, std::int64_t height, std::int64_t maxPixels) {
  auto size = std::to_string(width) + "x" + std::to_string(height);
  if (width < 1 || height < 1) return "the size " + size + " is empty";
  // Each side is checked before the product, which then cannot overflow.
  maxPixels = std::min(maxPixels, imaging::kMaxPixels);
  if (width > kMaxSide || height > kMaxSide || width * height > maxPixels)
    return "the size " + size + " is too large (at most " + millions(maxPixels) + " pixels)";
  return std::nullopt;
}
