// The still job at one area in three shapes, square, very wide and very tall: a photo stretched
// to the size, its mask found and refined (networks, guided filter), the cut-out with
// decontamination rendered to 8-bit RGBA. Decoding and encoding are left out. Time and memory
// should follow the pixel count, not the shape: a shape that costs more points at a buffer, a
// grid or a row of scratch sized by one side.
//
// Besides the time, each reports peakMB, the process's peak resident memory during its own
// runs: the peak is reset (/proc/self/clear_refs) after the heap has handed back what is free,
// so it counts the picture, the mask and the output (what the tool holds too) and whatever the
// job allocates, and only a little of what earlier benchmarks left.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "matte/matte.h"

using namespace imaging;

namespace {

// The high-water mark of resident memory, in MB; -1 where the system does not say.
double peakResidentMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return -1;
}

void resetPeakResident() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

const Image& photo() {
  static const Image image = [] {
    auto decoded = Image::fromFile(std::string(QUELM_SHARED_DIR) + "/media/photos/p13_person_webcam_head_shoulders.png");
    if (!decoded) std::abort();
    return *decoded;
  }();
  return image;
}

// Arguments: width, height, person (else all subjects).
void Still(benchmark::State& state) {
  const std::int64_t width = state.range(0), height = state.range(1);
  const Rect rect{0, 0, double(width), double(height)};
  const Image& source = photo();
  const Settings settings{.mode = state.range(2) ? "person" : "subject"};
  prepareMask(settings);
  const Image picture = source.transformed(Affine::scale(rect.width / source.extent().width,
                                                         rect.height / source.extent().height)).cropped(rect);
  std::vector<std::uint8_t> out(std::size_t(width) * std::size_t(height) * 4);
  auto job = [&] {
    std::optional<Image> mask = rawMask(picture, rect, settings);
    if (mask) ctx.render(matted(picture, *mask, rect, std::nullopt, settings), out.data(), 4 * width, rect);
    return mask.has_value();
  };
  // Once untimed: the network's first run makes its buffers.
  if (!job()) return state.SkipWithError("no subject found");
  resetPeakResident();
  for (auto _ : state) job();
  state.counters["peakMB"] = peakResidentMB();
  state.counters["MP"] = double(width) * double(height) / 1e6;
}
// 4 megapixels each way: past the lengths where the renderer cuts rows across (8192) and the
// guided filter works in slices of columns, and tall enough that the decontamination's
// blurs, which scale with the height, reach far wider than the picture.
BENCHMARK(Still)
    ->ArgNames({"w", "h", "person"})
    ->Args({2048, 2048, 0})
    ->Args({65536, 64, 0})
    ->Args({64, 65536, 0})
    ->Args({2048, 2048, 1})
    ->Args({65536, 64, 1})
    ->Args({64, 65536, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
