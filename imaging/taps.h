#pragma once
// Separable resampling by tap tables, shared by resample() and the large blur's way back up
// from its reduced grid. Each axis is a table saying which input pixels, with which weights,
// make each output pixel. Input rows are resampled across first, each once, into a few cached
// rows of output width; every output row is then a weighted sum of cached rows, so the vertical
// work runs at the output's width and the output is written once. Where that would cost far
// more than the other order (orderWork), output rows are summed down first instead.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "imaging/simd.h"
#include "imaging/tile.h"

namespace imaging::taps {

// Output pixel i (counted from the table's first output) reads input pixels first[i] + t with
// weights weights[begin[i] + t], for t < count(i).
struct AxisTaps {
  std::vector<std::int64_t> first;
  std::vector<std::size_t> begin{0};
  std::vector<float> weights;

  // Empty, keeping the memory for the next table.
  void clear() {
    first.clear();
    begin.assign(1, 0);
    weights.clear();
  }
  void reserve(std::int64_t outputs, std::size_t tapsEach) {
    first.reserve(outputs);
    begin.reserve(outputs + 1);
    weights.reserve(outputs * tapsEach);
  }
  void add(std::int64_t firstPixel, std::initializer_list<double> ws) {
    first.push_back(firstPixel);
    for (double w : ws) weights.push_back(static_cast<float>(w));
    begin.push_back(weights.size());
  }
  // Input pixels firstPixel .. firstPixel + n - 1, weighted by weightOf(pixel).
  template <class WeightOf>
  void add(std::int64_t firstPixel, std::int64_t n, WeightOf weightOf) {
    first.push_back(firstPixel);
    for (std::int64_t k = firstPixel; k < firstPixel + n; ++k) weights.push_back(static_cast<float>(weightOf(k)));
    begin.push_back(weights.size());
  }

  std::size_t size() const { return first.size(); }
  std::size_t count(std::size_t i) const { return begin[i + 1] - begin[i]; }
  const float* weightsOf(std::size_t i) const { return weights.data() + begin[i]; }
  std::size_t mostTaps() const {
    std::size_t most = 0;
    for (std::size_t i = 0; i < size(); ++i) most = std::max(most, count(i));
    return most;
  }
  // The input pixels the table reads: [lowest(), end()).
  std::int64_t lowest() const { return *std::min_element(first.begin(), first.end()); }
  std::int64_t end() const {
    std::int64_t end = first.front();
    for (std::size_t i = 0; i < size(); ++i) end = std::max(end, first[i] + std::int64_t(count(i)));
    return end;
  }
};

// The taps that resize an axis of `from` pixels to `to` pixels (both at least 1), by the rules
// of resample(): linear between the nearest centres when enlarging, the mean of the covered
// input when shrinking, the edges repeated. The networks' planes are resized by these too.
AxisTaps resizeTaps(std::int64_t from, std::int64_t to);
// The same taps for the `count` outputs from `lo` alone: a very long axis is resized a part at
// a time without a table for all of it.
AxisTaps resizeTaps(std::int64_t from, std::int64_t to, std::int64_t lo, std::int64_t count);

// The work of a separable resampling in each order, in taps: every input row resampled across,
// then each output row a sum of those rows (across first), or the other way round. Shrinking
// one axis while enlarging the other makes the orders' costs far apart: a thin strip stretched
// from a picture reads all its rows for a few output rows.
struct OrderWork {
  double acrossFirst, downFirst;
};
inline OrderWork orderWork(std::int64_t inWidth, std::int64_t inHeight, std::int64_t outWidth, std::int64_t outHeight,
                           std::size_t acrossTaps, std::size_t downTaps) {
  return {double(inHeight) * acrossTaps + double(downTaps) * outWidth,
          double(downTaps) * inWidth + double(outHeight) * acrossTaps};
}
// Whether `other` is worth leaving a resampler's usual order for. The orders round differently,
// so it is taken only for at most half the work, which the shapes a picture usually has never
// come near: their outputs keep the values of the usual order.
inline bool clearlyLess(double other, double usual) { return 2 * other < usual; }

// sum over t < count of w[t] * pixel t of src. A fixed Taps unrolls; Taps = 0 takes any count.
template <int Taps>
inline f4 weightedPixels(const float* src, const float* w, std::size_t count) {
  f4 sum = load4(src) * w[0];
  const std::size_t n = Taps > 0 ? Taps : count;
  for (std::size_t t = 1; t < n; ++t) sum += load4(src + 4 * t) * w[t];
  return sum;
}

// Output pixel i of resampleRow(). The common counts, 2 (bilinear) and 4 (B-spline), run
// unrolled.
inline f4 resampledPixel(const float* row, std::int64_t rowStart, const AxisTaps& taps, std::size_t i) {
  const float* src = row + 4 * (taps.first[i] - rowStart);
  const float* w = taps.weightsOf(i);
  switch (taps.count(i)) {
    case 2: return weightedPixels<2>(src, w, 2);
    case 4: return weightedPixels<4>(src, w, 4);
    default: return weightedPixels<0>(src, w, taps.count(i));
  }
}
// out[i] = sum over t of weights * row pixel (first[i] + t), for every output pixel of one row;
// `row` starts at input pixel rowStart.
inline void resampleRow(const float* row, std::int64_t rowStart, const AxisTaps& taps, float* out) {
  for (std::size_t i = 0; i < taps.size(); ++i) store4(out + 4 * i, resampledPixel(row, rowStart, taps, i));
}

// resampleRow with two neighbouring output pixels of two taps each (enlarging) computed as one
// vector: summing down first leaves every output row to be resampled across, which is then most
// of the work.
inline void resampleRowInPairs(const float* row, std::int64_t rowStart, const AxisTaps& taps, float* out) {
  // The table's arrays in locals: the stores through `out` could otherwise alias the table,
  // which would then be read again from memory for every pair.
  const std::int64_t* first = taps.first.data();
  const std::size_t* begin = taps.begin.data();
  const float* weights = taps.weights.data();
  const std::size_t size = taps.size();
  std::size_t i = 0;
  for (; i + 2 <= size; i += 2) {
    if (begin[i + 1] - begin[i] != 2 || begin[i + 2] - begin[i + 1] != 2) {
      store4(out + 4 * i, resampledPixel(row, rowStart, taps, i));
      store4(out + 4 * i + 4, resampledPixel(row, rowStart, taps, i + 1));
      continue;
    }
    const float* a = row + 4 * (first[i] - rowStart);
    const float* b = row + 4 * (first[i + 1] - rowStart);
    const f4 w = load4(weights + begin[i]);  // both pixels' two weights, one after the other
    const f8 left = __builtin_shufflevector(load4(a), load4(b), 0, 1, 2, 3, 4, 5, 6, 7);
    const f8 right = __builtin_shufflevector(load4(a + 4), load4(b + 4), 0, 1, 2, 3, 4, 5, 6, 7);
    const f8 w0 = __builtin_shufflevector(w, w, 0, 0, 0, 0, 2, 2, 2, 2);
    const f8 w1 = __builtin_shufflevector(w, w, 1, 1, 1, 1, 3, 3, 3, 3);
    storeV(out + 4 * i, left * w0 + right * w1);
  }
  if (i < size) store4(out + 4 * i, resampledPixel(row, rowStart, taps, i));
}

// Input rows resampled across, kept while output rows still use them. Output rows read windows
// of consecutive input rows that only move one way (up, or down when mirrored), so as many
// slots as the widest window are enough, and each input row is resampled once.
class AcrossRows {
 public:
  AcrossRows(const Tile& in, const AxisTaps& xs, std::size_t slots)
      : in_(in), xs_(xs), columns_(xs.lowest()), floats_(4 * xs.size()), keys_(slots, kNone),
        rows_(slots * floats_) {}

  const float* row(std::int64_t k) {
    const auto slots = static_cast<std::int64_t>(keys_.size());
    const auto slot = static_cast<std::size_t>((k % slots + slots) % slots);
    float* dst = rows_.data() + slot * floats_;
    if (keys_[slot] != k) {
      resampleRow(in_.at(columns_, k), columns_, xs_, dst);
      keys_[slot] = k;
    }
    return dst;
  }
  std::ptrdiff_t floats() const { return floats_; }

 private:
  static constexpr std::int64_t kNone = INT64_MIN;
  const Tile& in_;
  const AxisTaps& xs_;
  std::int64_t columns_;
  std::ptrdiff_t floats_;
  std::vector<std::int64_t> keys_;
  std::vector<float> rows_;
};

// Each output row summed down from the input rows it reads, over the input columns, then
// resampled across.
inline void resampleDownFirst(const Tile& in, const Tile& out, const AxisTaps& xs, const AxisTaps& ys) {
  const std::int64_t columns = xs.lowest();
  const std::ptrdiff_t floats = 4 * (xs.end() - columns);
  std::vector<float> down(floats);
  std::vector<const float*> rows(ys.mostTaps());
  for (std::size_t j = 0; j < ys.size(); ++j) {
    for (std::size_t t = 0; t < ys.count(j); ++t) rows[t] = in.at(columns, ys.first[j] + std::int64_t(t));
    simd::blendRows(down.data(), rows.data(), ys.weightsOf(j), ys.count(j), floats);
    resampleRowInPairs(down.data(), columns, xs, out.at(out.rect.x, out.rect.y + std::int64_t(j)));
  }
}

// Fills `out` from `in`, which covers [xs.lowest(), xs.end()) x [ys.lowest(), ys.end()); the
// tables have one entry per column and per row of out.
inline void resampleByTaps(const Tile& in, const Tile& out, const AxisTaps& xs, const AxisTaps& ys) {
  const OrderWork work = orderWork(xs.end() - xs.lowest(), ys.end() - ys.lowest(), std::int64_t(xs.size()),
                                   std::int64_t(ys.size()), xs.weights.size(), ys.weights.size());
  if (clearlyLess(work.downFirst, work.acrossFirst)) return resampleDownFirst(in, out, xs, ys);
  AcrossRows across(in, xs, ys.mostTaps());
  std::vector<const float*> rows(ys.mostTaps());
  for (std::size_t j = 0; j < ys.size(); ++j) {
    for (std::size_t t = 0; t < ys.count(j); ++t) rows[t] = across.row(ys.first[j] + std::int64_t(t));
    simd::blendRows(out.at(out.rect.x, out.rect.y + std::int64_t(j)), rows.data(), ys.weightsOf(j), ys.count(j),
                    across.floats());
  }
}

}  // namespace imaging::taps
