#include "segmentation/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/parallel.h"

namespace segmentation {
namespace {

// Rows per strip of work: small enough to share a 144-row tensor between two threads.
constexpr int kStripRows = 16;

void forEachRowStrip(int height, const std::function<void(int y0, int y1, int worker)>& fn) {
  imaging::parallelFor(height, kStripRows, [&](std::int64_t y0, std::int64_t y1, int worker) {
    fn(static_cast<int>(y0), static_cast<int>(y1), worker);
  });
}

using imaging::taps::AxisTaps;
using imaging::taps::resizeTaps;

// One row resampled across by a tap table. Enlarging gives one or two taps per column, nearly
// always two: eight neighbouring columns of two taps are computed together, their pixels
// picked from the eight floats they lie in when they do (enlarging by 8/7 or more), else
// gathered; the rest one column at a time.
class Across {
 public:
  Across(AxisTaps xs, int inWidth) : xs_(std::move(xs)) {
    for (std::size_t x = 0; x + 8 <= xs_.size(); x += 8) {
      bool paired = true;
      for (std::size_t i = x; i < x + 8; ++i) paired = paired && xs_.count(i) == 2;
      if (!paired) continue;
      const auto [lowest, highest] = std::minmax_element(&xs_.first[x], &xs_.first[x + 8]);
      const bool fits = *highest + 1 - *lowest < 8 && *lowest + 8 <= inWidth;
      Eight e{static_cast<int>(x), fits ? *lowest : -1, {}, {}, {}, {}};
      int left[8], right[8];
      for (int i = 0; i < 8; ++i) {
        left[i] = static_cast<int>(xs_.first[x + i] - std::max<std::int64_t>(e.window, 0));
        right[i] = left[i] + 1;
        e.w0[i] = xs_.weightsOf(x + i)[0];
        e.w1[i] = xs_.weightsOf(x + i)[1];
      }
      std::memcpy(&e.left, left, sizeof left);
      std::memcpy(&e.right, right, sizeof right);
      eights_.push_back(e);
    }
  }

  void row(const float* in, float* out) const {
    std::size_t x = 0;
    for (const Eight& e : eights_) {
      for (; x < std::size_t(e.x); ++x) out[x] = one(in, x);
      imaging::f8 px0, px1;
      if (e.window >= 0) {
        const imaging::f8 pixels = imaging::loadV<imaging::f8>(in + e.window);
        px0 = _mm256_permutevar8x32_ps(pixels, e.left), px1 = _mm256_permutevar8x32_ps(pixels, e.right);
      } else {
        px0 = _mm256_i32gather_ps(in, e.left, 4), px1 = _mm256_i32gather_ps(in, e.right, 4);
      }
      // Written as one() writes it, so that the compiler fuses the same multiply and add.
      imaging::storeV(out + x, e.w0 * px0 + e.w1 * px1);
      x += 8;
    }
    for (; x < xs_.size(); ++x) out[x] = one(in, x);
  }

 private:
  struct Eight {
    int x;
    std::int64_t window;    // the first of the eight input floats holding all pixels, or -1
    __m256i left, right;    // each column's two pixels: from window, or from the row's start
    imaging::f8 w0, w1;
  };
  float one(const float* in, std::size_t x) const {
    const float* w = xs_.weightsOf(x);
    const float* px = in + xs_.first[x];
    if (xs_.count(x) == 2) return w[0] * px[0] + w[1] * px[1];
    float sum = 0;
    for (std::size_t k = 0; k < xs_.count(x); ++k) sum += w[k] * px[k];
    return sum;
  }

  AxisTaps xs_;
  std::vector<Eight> eights_;
};

// Bytes as floats: 8 from p, or 4.
imaging::f8 floats8(const std::uint8_t* p) {
  std::int64_t b;
  std::memcpy(&b, p, sizeof b);
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(b)));
}
imaging::f4 floats4(const std::uint8_t* p) {
  std::int32_t b;
  std::memcpy(&b, p, sizeof b);
  return _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(b)));
}

// The bytes of output row y's input rows, weighted and summed over pixels [x0, x1): 4 (x1 - x0)
// floats. The rows are the picture's largest read, so each vector of the sum stays in a
// register while all of its rows are added, and is stored once.
void weightRows(const Picture& picture, const AxisTaps& ys, int y, std::int64_t x0, std::int64_t x1, float* out) {
  const std::uint8_t* first = picture.rgba + ys.first[y] * picture.rowBytes + 4 * x0;
  const float* w = ys.weightsOf(y);
  const std::size_t taps = ys.count(y), n = 4 * std::size_t(x1 - x0);
  auto sum = [&](std::size_t i, auto floats) {
    auto s = floats(first + i) * w[0];
    for (std::size_t k = 1; k < taps; ++k) s += floats(first + k * picture.rowBytes + i) * w[k];
    imaging::storeV(out + i, s);
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) sum(i, floats8);
  if (i < n) sum(i, floats4);  // the last pixel of an odd count
}

// Runs of consecutive output columns whose taps read at most `pixels` input pixels between
// them (or a single column that reads more): [first, end) of the output, [lo, hi) of the input.
struct ColumnRun {
  int first, end;
  std::int64_t lo, hi;
};
std::vector<ColumnRun> columnRuns(const AxisTaps& xs, std::int64_t pixels) {
  std::vector<ColumnRun> runs;
  for (int x = 0; x < int(xs.size()); ++x) {
    const std::int64_t lo = xs.first[x], hi = lo + std::int64_t(xs.count(x));
    if (!runs.empty() && std::max(hi, runs.back().hi) - std::min(lo, runs.back().lo) <= pixels) {
      ColumnRun& r = runs.back();
      r.end = x + 1, r.lo = std::min(r.lo, lo), r.hi = std::max(r.hi, hi);
    } else {
      runs.push_back({x, x + 1, lo, hi});
    }
  }
  return runs;
}

// The taps of an axis resized from `from` to `to` pixels, nearly, without making its table (a
// thin strip's would be as long as the strip): about one more than the ratio for each output
// pixel when shrinking, two when enlarging.
std::size_t tapsOf(std::int64_t from, std::int64_t to) { return std::size_t(to < from ? from + to : 2 * to); }

// The planes' rows resampled by ys, at the planes' own width.
std::vector<float> resampledDown(const float* planes, int count, int width, int height, const AxisTaps& ys) {
  const int rows = static_cast<int>(ys.size());
  std::vector<float> out(std::size_t(count) * rows * width);
  forEachRowStrip(count * rows, [&](int r0, int r1, int) {
    for (int r = r0; r < r1; ++r) {  // r: plane * rows + row
      const float* in = planes + (std::size_t(r / rows) * height + ys.first[r % rows]) * width;
      const float* w = ys.weightsOf(r % rows);
      float* o = &out[std::size_t(r) * width];
      for (int x = 0; x < width; ++x) o[x] = in[x] * w[0];
      for (std::size_t k = 1; k < ys.count(r % rows); ++k) {
        for (int x = 0; x < width; ++x) o[x] += in[k * width + x] * w[k];
      }
    }
  });
  return out;
}

// Each row as it is.
AxisTaps identity(int rows) {
  AxisTaps taps;
  for (int y = 0; y < rows; ++y) taps.add(y, {1.0});
  return taps;
}

// The planes of picturePlanes(), each output row summed down from the picture's rows, then
// across. `unit` and `offset` map a summed byte to its value.
void planesDownFirst(const Picture& picture, const AxisTaps& xs, const AxisTaps& ys, float unit, float offset,
                     float* planes) {
  const int width = static_cast<int>(xs.size());
  const std::size_t planeSize = xs.size() * ys.size();
  // A row of a very wide picture is filtered a part at a time, each the input under a run of
  // output columns, so that the row in hand stays small whatever the picture's width.
  const std::vector<ColumnRun> runs = columnRuns(xs, 8192);
  std::int64_t widest = 0;
  for (const ColumnRun& r : runs) widest = std::max(widest, r.hi - r.lo);
  forEachRowStrip(static_cast<int>(ys.size()), [&](int y0, int y1, int) {
    // Filtered vertically, all four channels kept so the loop runs over contiguous bytes and
    // vectorises.
    std::vector<float> rgba(std::size_t(widest) * 4);
    for (int y = y0; y < y1; ++y) {
      for (const ColumnRun& run : runs) {
        weightRows(picture, ys, y, run.lo, run.hi, rgba.data());
        for (int x = run.first; x < run.end; ++x) {
          float sum[3] = {0, 0, 0};
          const float* w = xs.weightsOf(x);
          const float* px = &rgba[4 * std::size_t(xs.first[x] - run.lo)];
          for (std::size_t k = 0; k < xs.count(x); ++k) {
            for (int c = 0; c < 3; ++c) sum[c] += w[k] * px[4 * k + c];
          }
          for (int c = 0; c < 3; ++c) planes[c * planeSize + std::size_t(y) * width + x] = sum[c] * unit + offset;
        }
      }
    }
  });
}

// The same planes with each of the picture's rows resampled across once, then the output rows
// summed down from those: for a strip of few rows many times wider than the planes, whose every
// row the usual order would read again for each of the several output rows it lies under. The
// rows across take no more memory than planes of the strip's height.
void planesAcrossFirst(const Picture& picture, const AxisTaps& xs, const AxisTaps& ys, float unit, float offset,
                       float* planes) {
  const std::size_t width = xs.size(), planeSize = width * ys.size();
  const std::int64_t lo = ys.lowest();
  const int rows = static_cast<int>(ys.end() - lo);
  std::vector<float> across(std::size_t(rows) * 3 * width);  // input row, channel, column
  forEachRowStrip(rows, [&](int r0, int r1, int) {
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* row = picture.rgba + (lo + r) * picture.rowBytes;
      float* out = &across[std::size_t(r) * 3 * width];
      for (std::size_t x = 0; x < width; ++x) {
        const float* w = xs.weightsOf(x);
        const std::uint8_t* px = row + 4 * xs.first[x];
        imaging::f4 sum = floats4(px) * w[0];
        for (std::size_t k = 1; k < xs.count(x); ++k) sum += floats4(px + 4 * k) * w[k];
        for (int c = 0; c < 3; ++c) out[c * width + x] = sum[c];
      }
    }
  });
  forEachRowStrip(static_cast<int>(ys.size()), [&](int y0, int y1, int) {
    for (int y = y0; y < y1; ++y) {
      const float* w = ys.weightsOf(y);
      for (int c = 0; c < 3; ++c) {
        const float* in = &across[(std::size_t(ys.first[y] - lo) * 3 + c) * width];
        float* out = planes + c * planeSize + std::size_t(y) * width;
        for (std::size_t x = 0; x < width; ++x) {
          float sum = in[x] * w[0];
          for (std::size_t k = 1; k < ys.count(y); ++k) sum += in[k * 3 * width + x] * w[k];
          out[x] = sum * unit + offset;
        }
      }
    }
  });
}

}  // namespace

std::vector<float> picturePlanes(const Picture& picture, int width, int height, float scale,
                                 float offset) {
  const AxisTaps xs = resizeTaps(picture.width, width), ys = resizeTaps(picture.height, height);
  std::vector<float> planes(3 * std::size_t(width) * height);
  const float unit = scale / 255.0f;
  const imaging::taps::OrderWork work = imaging::taps::orderWork(picture.width, picture.height, width, height,
                                                                 xs.weights.size(), ys.weights.size());
  if (imaging::taps::clearlyLess(work.acrossFirst, work.downFirst)) {
    planesAcrossFirst(picture, xs, ys, unit, offset, planes.data());
  } else {
    planesDownFirst(picture, xs, ys, unit, offset, planes.data());
  }
  return planes;
}

PlaneResampler::PlaneResampler(const float* planes, int count, int width, int height, int toWidth,
                               int toHeight)
    : PlaneResampler(planes, count, width, height, toWidth, toHeight, (toWidth + 7) / 8 * 8) {}

PlaneResampler::PlaneResampler(const float* planes, int count, int width, int height, int toWidth, int toHeight,
                               int columns)
    : planes_(planes),
      count_(count),
      inWidth_(width),
      inHeight_(height),
      toWidth_(toWidth),
      most_(std::min(columns, (toWidth + 7) / 8 * 8)),
      y_(resizeTaps(height, toHeight)) {
  const imaging::taps::OrderWork work =
      imaging::taps::orderWork(width, height, toWidth, toHeight, tapsOf(width, toWidth), y_.weights.size());
  if (imaging::taps::clearlyLess(work.downFirst, work.acrossFirst)) {
    downFirst_ = resampledDown(planes, count, width, height, y_);
    planes_ = downFirst_.data();
    inHeight_ = toHeight;
    y_ = identity(toHeight);
  }
  wide_ = std::make_unique_for_overwrite<float[]>(std::size_t(count) * inHeight_ * most_ + 8);
  select(0);
}

void PlaneResampler::select(int x0) {
  x0_ = x0;
  columns_ = std::min(most_, toWidth_ - x0);
  const std::size_t span = std::size_t(count_) * inHeight_ * columns_;
  std::fill_n(&wide_[span], 8, 0.0f);
  // Columns from a multiple of 8 on make the same vectors of eight as a whole row would.
  const Across across(resizeTaps(inWidth_, toWidth_, x0, columns_), inWidth_);
  forEachRowStrip(count_ * inHeight_, [&](int r0, int r1, int) {
    for (int r = r0; r < r1; ++r) {  // r: plane * height + row, as in both layouts
      across.row(planes_ + std::size_t(r) * inWidth_, &wide_[std::size_t(r) * columns_]);
    }
  });
}

PlaneResampler::Row PlaneResampler::rowOfAll(int y) const {
  Row r;
  r.first_ = &wide_[std::size_t(y_.first[y]) * columns_];
  r.weights_ = y_.weightsOf(y);
  r.count_ = y_.count(y);
  r.stride_ = columns_;
  r.planeSize_ = std::size_t(inHeight_) * columns_;
  return r;
}

void PlaneResampler::row(int c, int y, float* out) const {
  const Row r = rowOfAll(y);
  int x = 0;
  for (; x + 8 <= columns_; x += 8) imaging::storeV(out + x, r.at(c, x));
  if (x < columns_) {
    float last[8];
    imaging::storeV(last, r.at(c, x));
    std::copy(last, last + (columns_ - x), out + x);
  }
}

}  // namespace segmentation
