// The segmentation routes with the real networks: both routes against known masks, subjects
// found and refused on the shared photos, pictures of awkward sizes, and set-up faults reported
// as such; and the guided refinement on cases it must solve exactly. IS-Net takes about a second
// per picture: it runs five times.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/vips_init.h"
#include "segmentation/guided.h"
#include "segmentation/network.h"
#include "segmentation/resample.h"
#include "segmentation/segmentation.h"

namespace {

using segmentation::Mask;
using segmentation::Picture;
using segmentation::Route;

const std::string kMedia = std::string(QUELM_SHARED_DIR) + "/media/";

// 8-bit RGBA pixels with their picture view.
struct Pixels {
  std::vector<std::uint8_t> rgba;
  int width = 0, height = 0;
  Picture picture() const { return {rgba.data(), width, height, std::ptrdiff_t(width) * 4}; }
};

// A shared picture file as RGBA, or its first band alone as a grey mask (alpha.png); resized
// to width x height when they are given.
Pixels decode(const std::string& path, bool rgba = true, int width = 0, int height = 0) {
  imaging::ensureVips();
  VipsImage* file = vips_image_new_from_file(path.c_str(), nullptr);
  EXPECT_NE(file, nullptr) << path << ": " << vips_error_buffer();
  VipsImage* in = file;
  if (width > 0) {
    vips_resize(file, &in, double(width) / file->Xsize, "vscale", double(height) / file->Ysize, nullptr);
    g_object_unref(file);
  }
  VipsImage *srgb = nullptr, *bands = nullptr;
  if (rgba) {
    vips_colourspace(in, &srgb, VIPS_INTERPRETATION_sRGB, nullptr);
    if (vips_image_hasalpha(srgb)) vips_copy(srgb, &bands, nullptr);
    else vips_bandjoin_const1(srgb, &bands, 255, nullptr);
  } else {
    vips_extract_band(in, &bands, 0, nullptr);
  }
  std::size_t size = 0;
  auto* data = static_cast<std::uint8_t*>(vips_image_write_to_memory(bands, &size));
  Pixels p{{data, data + size}, bands->Xsize, bands->Ysize};
  g_free(data);
  for (VipsImage* image : {in, srgb, bands}) {
    if (image) g_object_unref(image);
  }
  return p;
}

std::string routeName(Route route) { return route == Route::person ? "person" : "subject"; }

std::optional<Mask> segment(Route route, const Picture& picture) {
  return route == Route::person ? segmentation::personMask(picture) : segmentation::subjectMask(picture);
}

double shareAtLeastHalf(const Mask& mask) {
  std::size_t n = 0;
  for (float v : mask.values) n += v >= 0.5f;
  return double(n) / mask.values.size();
}

// Intersection over union of the mask at 0.5 and the true alpha at 0.5 (its first band).
double iou(const Mask& mask, const Pixels& truth) {
  std::size_t both = 0, either = 0;
  for (std::size_t i = 0; i < mask.values.size(); ++i) {
    const bool found = mask.values[i] >= 0.5f, real = truth.rgba[i] >= 128;
    both += found && real;
    either += found || real;
  }
  return double(both) / either;
}

void expectWellFormed(const std::optional<Mask>& mask, const Picture& picture) {
  if (!mask) return;
  ASSERT_EQ(mask->width, picture.width);
  ASSERT_EQ(mask->height, picture.height);
  ASSERT_EQ(mask->values.size(), std::size_t(picture.width) * picture.height);
  for (float v : mask->values) ASSERT_TRUE(v >= 0 && v <= 1) << v;
}

struct CompositeCase {
  Route route;
  const char* composite;  // under matting/, with the true alpha beside it
  double minIoU;
};

void PrintTo(const CompositeCase& c, std::ostream* os) { *os << routeName(c.route) << " route on " << c.composite; }

class Composites : public testing::TestWithParam<CompositeCase> {};

// IoU of the mask at 0.5 against the true alpha at 0.5. A wrong weight layout, padding or resize
// mode in a model's conversion falls far below, and so does a refinement that smears the outline
// or reads the picture's colours unlike its guide.
TEST_P(Composites, FollowTheTrueMask) {
  const CompositeCase& c = GetParam();
  const std::string dir = kMedia + "matting/" + c.composite + "/";
  const Pixels picture = decode(dir + "composite.png");
  const Pixels truth = decode(dir + "alpha.png", false);
  const auto mask = segment(c.route, picture.picture());
  ASSERT_TRUE(mask);
  expectWellFormed(mask, picture.picture());
  EXPECT_GT(iou(*mask, truth), c.minIoU);
}

// Measured: 0.94 (the former 9x9 windows gave 0.89) and 0.99.
INSTANTIATE_TEST_SUITE_P(Segmentation, Composites,
                         testing::Values(CompositeCase{Route::person, "m01_person_firefighter_lakeshore", 0.9},
                                         CompositeCase{Route::subject, "m13_penguin_cut_by_right_and_bottom_border",
                                                       0.97}),
                         [](const testing::TestParamInfo<CompositeCase>& info) {
                           return routeName(info.param.route) + "_" + std::string(info.param.composite).substr(0, 3);
                         });

struct PhotoCase {
  Route route;
  const char* photo;
  bool subject;
};

void PrintTo(const PhotoCase& c, std::ostream* os) {
  *os << routeName(c.route) << " route on " << c.photo << (c.subject ? ": found" : ": refused");
}

class Photos : public testing::TestWithParam<PhotoCase> {};

TEST_P(Photos, FindTheClearSubjectAndRefuseNone) {
  const PhotoCase& c = GetParam();
  const Pixels pixels = decode(kMedia + "photos/" + c.photo);
  const auto mask = segment(c.route, pixels.picture());
  ASSERT_EQ(mask.has_value(), c.subject);
  expectWellFormed(mask, pixels.picture());
  if (mask) {
    EXPECT_GT(shareAtLeastHalf(*mask), 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Segmentation, Photos,
                         testing::Values(PhotoCase{Route::person, "p13_person_webcam_head_shoulders.png", true},
                                         PhotoCase{Route::person, "p10_person_fullbody_long_hair_from_behind.png", true},
                                         PhotoCase{Route::person, "n01_texture_gravel_gray.png", false},
                                         PhotoCase{Route::subject, "a05_bird_robin_bokeh.jpg", true},
                                         PhotoCase{Route::subject, "n05_landscape_beach.png", false}),
                         [](const testing::TestParamInfo<PhotoCase>& info) {
                           std::string name = routeName(info.param.route) + "_" + info.param.photo;
                           return name.substr(0, name.find('.'));
                         });

struct SizeCase {
  Route route;
  int width, height;
  const char* composite = nullptr;  // under matting/; else a gradient
  double minIoU = 0;                 // against the composite's true alpha
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << routeName(c.route) << " route on " << (c.composite ? c.composite : "a gradient") << " at " << c.width << "x"
      << c.height;
}

class Sizes : public testing::TestWithParam<SizeCase> {};

// No crash and, if anything is found, a mask of the picture's size; a composite's subject must
// be found where it is. The pixels are viewed through a row stride wider than the picture, and
// not a multiple of a vector's width, whose padding is white: a route that reads rows at the
// picture's width, or reads the padding, slants or streaks the subject. The gradient is soft
// and diagonal.
TEST_P(Sizes, AnySizeGivesAMaskOfThatSizeOrNothing) {
  const SizeCase& c = GetParam();
  const std::ptrdiff_t rowBytes = std::ptrdiff_t(c.width) * 4 + 12;
  std::vector<std::uint8_t> rgba(rowBytes * c.height, 255);
  const std::string dir = c.composite ? kMedia + "matting/" + c.composite + "/" : "";
  const Pixels composite = c.composite ? decode(dir + "composite.png", true, c.width, c.height) : Pixels{};
  if (c.composite) {
    ASSERT_EQ(composite.rgba.size(), std::size_t(c.width) * c.height * 4);
  }
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      std::uint8_t* px = &rgba[y * rowBytes + std::ptrdiff_t(x) * 4];
      if (c.composite) {
        std::copy_n(&composite.rgba[(std::size_t(y) * c.width + x) * 4], 4, px);
        continue;
      }
      px[0] = std::uint8_t(255 * x / std::max(1, c.width - 1)), px[1] = std::uint8_t(255 * y / std::max(1, c.height - 1));
      px[2] = 128, px[3] = 255;
    }
  }
  const Picture picture{rgba.data(), c.width, c.height, rowBytes};
  const auto mask = segment(c.route, picture);
  expectWellFormed(mask, picture);
  if (c.composite) {
    ASSERT_TRUE(mask) << "no subject found";
    EXPECT_GT(iou(*mask, decode(dir + "alpha.png", false, c.width, c.height)), c.minIoU);
  }
}

INSTANTIATE_TEST_SUITE_P(Segmentation, Sizes,
                         testing::Values(SizeCase{Route::person, 1, 1}, SizeCase{Route::person, 16, 16},
                                         SizeCase{Route::person, 3000, 2}, SizeCase{Route::person, 2, 3000},
                                         SizeCase{Route::person, 8000, 6000}, SizeCase{Route::subject, 1, 1},
                                         SizeCase{Route::subject, 16, 16},
                                         // Measured: 0.91 and 0.99.
                                         SizeCase{Route::person, 397, 251, "m01_person_firefighter_lakeshore", 0.85},
                                         SizeCase{Route::subject, 1023, 641, "m13_penguin_cut_by_right_and_bottom_border",
                                                  0.97}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                           std::string name = routeName(info.param.route) + "_" + std::to_string(info.param.width) +
                                              "x" + std::to_string(info.param.height);
                           if (info.param.composite) name.append("_").append(info.param.composite, 3);
                           return name;
                         });

// A random picture and its view at low resolution, the guided filter's input.
struct GuidedFixture {
  static constexpr int width = 97, height = 61, lowWidth = 32, lowHeight = 20;
  std::vector<std::uint8_t> rgba;
  std::vector<float> guide;
  GuidedFixture() : rgba(std::size_t(width) * height * 4) {
    std::uint32_t seed = 12345;
    for (std::uint8_t& v : rgba) {
      seed = seed * 1664525u + 1013904223u;
      v = std::uint8_t(seed >> 24);
    }
    guide = segmentation::picturePlanes(picture(), lowWidth, lowHeight);
  }
  Picture picture() const { return {rgba.data(), width, height, width * 4}; }
  const std::uint8_t* pixel(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

// When the probability is a linear function of colour, every local fit finds that function, so
// the refinement must reproduce it at full resolution from the full-resolution colours, with
// the contrast applied about 0.5: a wrong term in the 3x3 solve, a box mean off by a pixel or a
// misplaced coefficient row shows. The output lands in a wider buffer through its row stride,
// as the person route's zoom does.
TEST(GuidedFilter, ReproducesAProbabilityLinearInColour) {
  const GuidedFixture f;
  constexpr int stride = f.width + 5;
  constexpr std::size_t n = std::size_t(f.lowWidth) * f.lowHeight;
  auto linear = [](float r, float g, float b) { return 0.3f + 0.25f * r + 0.4f * g - 0.2f * b; };
  std::vector<float> probability(n);
  for (std::size_t i = 0; i < n; ++i) probability[i] = linear(f.guide[i], f.guide[n + i], f.guide[2 * n + i]);
  for (const float contrast : {1.0f, 2.0f}) {
    SCOPED_TRACE(contrast);
    std::vector<float> out(std::size_t(stride) * f.height, -1.0f);
    segmentation::guidedUpsample(f.picture(), f.guide.data(), probability.data(), f.lowWidth, f.lowHeight,
                                 {2, 1e-6f, contrast}, out.data(), stride);
    for (int y = 0; y < f.height; ++y) {
      for (int x = 0; x < f.width; ++x) {
        const std::uint8_t* px = f.pixel(x, y);
        const float fit = linear(px[0] / 255.0f, px[1] / 255.0f, px[2] / 255.0f);
        ASSERT_NEAR(out[std::size_t(y) * stride + x], std::clamp((fit - 0.5f) * contrast + 0.5f, 0.0f, 1.0f), 4e-3)
            << x << "," << y;
      }
      for (int x = f.width; x < stride; ++x) ASSERT_EQ(out[std::size_t(y) * stride + x], -1.0f);
    }
  }
}

// Fits of noise over random colours extrapolate at full resolution; wherever the probability
// itself, brought up to that size, is sure, the result must not cross it.
TEST(GuidedFilter, NeverContradictsASureProbability) {
  const GuidedFixture f;
  std::vector<float> probability(std::size_t(f.lowWidth) * f.lowHeight);
  std::uint32_t seed = 777;
  for (float& p : probability) {
    seed = seed * 1664525u + 1013904223u;
    p = float(seed >> 8) / float(1u << 24);
  }
  const segmentation::GuidedFilter filter{3, 1e-6f, 1, 0.25f, 0.75f};
  std::vector<float> out(std::size_t(f.width) * f.height);
  segmentation::guidedUpsample(f.picture(), f.guide.data(), probability.data(), f.lowWidth, f.lowHeight, filter,
                               out.data(), f.width);
  const segmentation::PlaneResampler rows(probability.data(), 1, f.lowWidth, f.lowHeight, f.width, f.height);
  std::vector<float> up(out.size());
  for (int y = 0; y < f.height; ++y) rows.row(0, y, &up[std::size_t(y) * f.width]);
  int sure = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float p = std::clamp(up[i], 0.0f, 1.0f);
    if (p >= filter.sureSubject) {
      ASSERT_GE(out[i], p - 1e-6f) << i;
    }
    if (p <= filter.sureBackground) {
      ASSERT_LE(out[i], p + 1e-6f) << i;
    }
    sure += p >= filter.sureSubject || p <= filter.sureBackground;
  }
  EXPECT_GT(sure, int(out.size()) / 10);  // the fixture does test something
}

// Planes of f(c, i, j) = 1000c + i + 100j, linear in each axis, come back linear at the new
// size: bilinear enlarging and whole-ratio shrinking both give f at the output pixel's centre
// mapped into the input, clamped to the outermost input centres. The sizes put the columns'
// vectors of eight (enlarged a little and a lot), a short last vector, a row shorter than one
// vector and the edge columns of one tap to the test; a column read from the wrong input
// pixel, a row from the wrong plane or a lane past the row's end shows.
TEST(PlaneResampler, KeepsPlanesLinearInEachAxis) {
  struct Case {
    int width, height, toWidth, toHeight;
  };
  for (const Case c : {Case{32, 20, 97, 61}, Case{256, 144, 1080, 608}, Case{250, 40, 260, 41}, Case{5, 3, 7, 9},
                       Case{1, 2, 9, 1}, Case{24, 30, 6, 10}, Case{10, 1, 1, 1}, Case{256, 256, 256, 256},
                       Case{256, 144, 4096, 24}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " to " << c.toWidth << "x" << c.toHeight);
    constexpr int kPlanes = 3;
    std::vector<float> planes;
    for (int p = 0; p < kPlanes; ++p)
      for (int j = 0; j < c.height; ++j)
        for (int i = 0; i < c.width; ++i) planes.push_back(1000.0f * p + i + 100.0f * j);
    const segmentation::PlaneResampler up(planes.data(), kPlanes, c.width, c.height, c.toWidth, c.toHeight);
    auto centre = [](int o, int from, int to) {
      return std::clamp((o + 0.5) * from / to - 0.5, 0.0, from - 1.0);
    };
    std::vector<float> row(c.toWidth + 1, -1.0f);
    for (int p = 0; p < kPlanes; ++p) {
      for (int y = 0; y < c.toHeight; ++y) {
        up.row(p, y, row.data());
        for (int x = 0; x < c.toWidth; ++x) {
          const double expected = 1000.0 * p + centre(x, c.width, c.toWidth) + 100 * centre(y, c.height, c.toHeight);
          // A few float steps; a neighbouring output pixel's value is at least 0.2 away.
          ASSERT_NEAR(row[x], expected, 1e-6 * expected + 1e-4) << "plane " << p << " at " << x << "," << y;
        }
        ASSERT_EQ(row[c.toWidth], -1.0f) << "written past the row";
      }
    }
  }
}

// Columns taken a slice at a time (a multiple of 8, the last one short) are those of the whole
// rows, to the bit: a slice read from the wrong input columns, or a vector of eight cut
// differently at its edge, shows.
TEST(PlaneResampler, ASliceOfColumnsAtATimeGivesTheWholeRowsBits) {
  struct Case {
    int width, height, toWidth, toHeight, columns;
  };
  for (const Case c : {Case{32, 20, 97, 61, 16}, Case{256, 144, 1080, 608, 64}, Case{40, 30, 12, 10, 8},
                       Case{9, 5, 300, 3, 104}, Case{256, 144, 2048, 24, 512}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " to " << c.toWidth << "x" << c.toHeight << " by "
                                    << c.columns);
    constexpr int kPlanes = 2;
    std::vector<float> planes(std::size_t(kPlanes) * c.width * c.height);
    std::uint32_t seed = 99;
    for (float& v : planes) v = float((seed = seed * 1664525u + 1013904223u) >> 8) / float(1 << 24);
    const segmentation::PlaneResampler whole(planes.data(), kPlanes, c.width, c.height, c.toWidth, c.toHeight);
    segmentation::PlaneResampler slices(planes.data(), kPlanes, c.width, c.height, c.toWidth, c.toHeight, c.columns);
    std::vector<float> want(c.toWidth), got(c.toWidth);
    for (int x0 = 0; x0 < c.toWidth; x0 += c.columns) {
      if (x0 > 0) slices.select(x0);
      ASSERT_EQ(slices.firstColumn(), x0);
      ASSERT_EQ(slices.width(), std::min(c.columns, c.toWidth - x0));
      for (int p = 0; p < kPlanes; ++p)
        for (int y = 0; y < c.toHeight; ++y) {
          whole.row(p, y, want.data());
          slices.row(p, y, got.data());
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + slices.width(), want.begin() + x0))
              << "plane " << p << ", row " << y << ", columns from " << x0;
        }
    }
  }
}

// A picture wider than the rows the planes are made from in one piece: its planes still follow
// a gradient across it, each value the mean of the columns it covers (and a constant down it).
TEST(PicturePlanes, OfAVeryWidePictureFollowItAcrossTheWholeWidth) {
  constexpr int width = 30000, height = 3, toWidth = 100, toHeight = 2;
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(x * 256 / width), p[1] = std::uint8_t(x % 2 * 200), p[2] = 77, p[3] = 255;
    }
  const std::vector<float> planes = segmentation::picturePlanes({rgba.data(), width, height, width * 4}, toWidth, toHeight);
  constexpr int cover = width / toWidth;  // input columns per output column, a whole number here
  for (int y = 0; y < toHeight; ++y)
    for (int x = 0; x < toWidth; ++x) {
      double red = 0;
      for (int i = x * cover; i < (x + 1) * cover; ++i) red += (i * 256 / width) / 255.0 / cover;
      const std::size_t at = std::size_t(y) * toWidth + x, plane = std::size_t(toWidth) * toHeight;
      ASSERT_NEAR(planes[at], red, 1e-4) << x << "," << y;
      ASSERT_NEAR(planes[plane + at], 100 / 255.0, 1e-4) << x << "," << y;
      ASSERT_NEAR(planes[2 * plane + at], 77 / 255.0, 1e-4) << x << "," << y;
    }
}

// The planes are the picture's bytes resampled by the two axes' tap tables, whichever order
// they are summed in: a picture shrunk both ways, a strip of a few rows far wider than the
// planes (its rows resampled across first, then summed into the planes' many rows) and its
// transpose. Random bytes, so that a row or column read from the wrong place shows.
TEST(PicturePlanes, AreThePictureResampledByBothAxesTaps) {
  struct Case {
    int width, height, toWidth, toHeight;
    float scale, offset;
  };
  for (const Case c : {Case{300, 200, 256, 144, 1, 0}, Case{20000, 20, 256, 144, 1, 0}, Case{20, 20000, 256, 256, 1, 0},
                       Case{3000, 5, 64, 48, 1, -0.5f}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " to " << c.toWidth << "x" << c.toHeight);
    std::vector<std::uint8_t> rgba(std::size_t(c.width) * c.height * 4);
    std::uint32_t seed = 5;
    for (std::uint8_t& b : rgba) b = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::vector<float> planes =
        segmentation::picturePlanes({rgba.data(), c.width, c.height, c.width * 4}, c.toWidth, c.toHeight, c.scale, c.offset);
    const auto xs = imaging::taps::resizeTaps(c.width, c.toWidth), ys = imaging::taps::resizeTaps(c.height, c.toHeight);
    const std::size_t plane = std::size_t(c.toWidth) * c.toHeight;
    for (int y = 0; y < c.toHeight; ++y)
      for (int x = 0; x < c.toWidth; ++x)
        for (int channel = 0; channel < 3; ++channel) {
          double sum = 0;
          for (std::size_t j = 0; j < ys.count(y); ++j)
            for (std::size_t i = 0; i < xs.count(x); ++i) {
              const std::size_t at = (std::size_t(ys.first[y] + j) * c.width + std::size_t(xs.first[x] + i)) * 4;
              sum += double(ys.weightsOf(y)[j]) * xs.weightsOf(x)[i] * rgba[at + channel];
            }
          ASSERT_NEAR(planes[channel * plane + std::size_t(y) * c.toWidth + x], sum / 255 * c.scale + c.offset, 1e-4)
              << "channel " << channel << " at " << x << "," << y;
        }
  }
}

// A model that cannot be used is a set-up fault, reported on one line naming the file.
TEST(Network, UnusableModelIsASetupErrorNamingTheFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("segmentation_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "a_directory.onnx");
  std::ofstream(dir / "garbage.onnx") << "not a model";
  struct Case {
    std::filesystem::path file;
    const char* reason;
  };
  for (const Case& c : {Case{dir / "missing.onnx", "missing"}, Case{dir / "a_directory.onnx", "not a regular file"},
                        Case{dir / "garbage.onnx", "not a usable model"}}) {
    try {
      segmentation::Network network(c.file);
      ADD_FAILURE() << c.file << " loaded";
    } catch (const segmentation::SetupError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
