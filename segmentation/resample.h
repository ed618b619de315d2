#pragma once
// Resampling between the picture's size and a network's: the picture shrunk (or enlarged)
// into the planar float tensor a network reads, and low-resolution planes brought back to the
// picture's size one row at a time, so nothing of picture size is kept but the result. The
// weights are the engine's (imaging::taps::resizeTaps); only the layouts differ: planes here,
// interleaved pixels there.
#include <memory>
#include <vector>

#include "imaging/pixel.h"
#include "imaging/taps.h"
#include "segmentation/segmentation.h"

namespace segmentation {

// The picture's R, G and B at width x height as three planes (R, then G, then B) of
// value/255 * scale + offset. Uses the strip thread pool.
std::vector<float> picturePlanes(const Picture& picture, int width, int height, float scale = 1,
                                 float offset = 0);

// Planes (`count` of them, each width x height floats, one after another) resampled to another
// size. Every input row is resampled across once, when this is made (on the strip pool); each
// output row is then a weighted sum of those wide rows, so the vertical work runs at the
// output's width and nothing of output size is kept. A very wide output would make those rows
// as large as the output itself: given a number of columns, it keeps that many at a time, and
// select() moves on to the next ones, reading the planes again (they must outlive it).
// An output far wider than the planes and with fewer rows (a thin strip) would have every input
// row widened and then several wide rows summed for each output row, the work growing with the
// planes' height rather than the output's: there the planes are resampled down first, at their
// own width, and only the output's rows are widened.
class PlaneResampler {
 public:
  PlaneResampler(const float* planes, int count, int width, int height, int toWidth, int toHeight);
  // Output columns [0, columns) to begin with; columns is a multiple of 8.
  PlaneResampler(const float* planes, int count, int width, int height, int toWidth, int toHeight, int columns);
  // The output columns at hand: [firstColumn(), firstColumn() + width()).
  int firstColumn() const { return x0_; }
  int width() const { return columns_; }
  int height() const { return static_cast<int>(y_.size()); }
  // Resamples output columns from x0 (a multiple of 8, below the output's width) on, as many as
  // were asked for or up to the output's last, in place of those at hand.
  void select(int x0);
  // Writes the columns at hand of output row y of plane c into out (width() floats).
  void row(int c, int y, float* out) const;

  // Output row y of every plane, read eight columns at a time, so that a caller can use the
  // values while they are in registers instead of storing a row and reading it back.
  class Row {
   public:
    // Plane c at columns x .. x + 7 (counted from firstColumn()), any x < width(); lanes past
    // the columns at hand hold garbage. (Always a vector: a loop over the taps for one float
    // would be vectorised by the compiler as a sum of rounded products, not the fused ones of
    // each lane here.)
    imaging::f8 at(int c, int x) const {
      const float* in = first_ + std::size_t(c) * planeSize_ + x;
      imaging::f8 sum = imaging::loadV<imaging::f8>(in) * weights_[0];
      for (std::size_t k = 1; k < count_; ++k) sum += imaging::loadV<imaging::f8>(in + k * stride_) * weights_[k];
      return sum;
    }

   private:
    friend class PlaneResampler;
    const float* first_;  // plane 0's first wide row
    const float* weights_;
    std::size_t count_, stride_, planeSize_;
  };
  Row rowOfAll(int y) const;

 private:
  // When the planes are resampled down first (downFirst_), planes_ points at those rows,
  // inHeight_ counts them and y_ takes each output row as it is.
  const float* planes_;
  int count_, inWidth_, inHeight_, toWidth_, most_;
  int x0_ = 0, columns_ = 0;
  imaging::taps::AxisTaps y_;
  std::vector<float> downFirst_;
  // Plane, input row, column at hand; every value written, then 8 floats of padding so that a
  // row's last vector can be read whole.
  std::unique_ptr<float[]> wide_;
};

}  // namespace segmentation
