// Still-image mode: the usage lines, every failure line, and the PNG files it writes from the
// shared pictures; through the driver's job in this process, and end to end through the built
// program where a process matters (pipes, signals, what a run leaves on disk).
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "matte/matte.h"
#include "media/modes.h"
#include "run_tool.h"
#include "segmentation/network.h"

namespace fs = std::filesystem;

namespace {

const std::string media = std::string(QUELM_SHARED_DIR) + "/media/";
const std::string stillUsage = "usage: quelm-matte --image <png|jpg> --out <png> [--size WxH]\n";
const std::string videoUsage = "usage: quelm-matte --in <video> --ss <sec> --t <sec> --size WxH\n";
const std::string folderUsage = "usage: quelm-matte --image-dir <folder> --out-dir <folder> [--size WxH]\n";
const std::string webcam = media + "photos/p13_person_webcam_head_shoulders.png";

// A fresh folder for each test's output files.
class StillImage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = freshFolder("still");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  fs::path dir;
};

struct Png {
  int width = 0, height = 0, bands = 0;
  VipsBandFormat format = VIPS_FORMAT_NOTSET;
  std::string loader;
  std::vector<std::uint8_t> rgba;  // all bands of 8-bit pictures, one byte each
};

std::string bytesOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Png readPng(const std::string& path) {
  VIPS_INIT("still_image_test");
  vips_cache_set_max(0);  // the same path is written again between reads
  Png png;
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (!image) return png;
  png.width = image->Xsize, png.height = image->Ysize, png.bands = image->Bands, png.format = image->BandFmt;
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) == 0) png.loader = loader;
  std::size_t size = 0;
  if (png.format == VIPS_FORMAT_UCHAR) {
    void* memory = vips_image_write_to_memory(image, &size);
    auto* bytes = static_cast<std::uint8_t*>(memory);
    png.rgba.assign(bytes, bytes + size);
    g_free(memory);
  }
  g_object_unref(image);
  return png;
}

// A grey picture file resized to width x height.
std::vector<std::uint8_t> greyAt(const std::string& path, int width, int height) {
  VIPS_INIT("still_image_test");
  VipsImage* file = vips_image_new_from_file(path.c_str(), nullptr);
  EXPECT_NE(file, nullptr) << path;
  if (!file) return {};
  VipsImage *sized = nullptr, *band = nullptr;
  vips_resize(file, &sized, double(width) / file->Xsize, "vscale", double(height) / file->Ysize, nullptr);
  vips_extract_band(sized, &band, 0, nullptr);
  std::size_t size = 0;
  auto* bytes = static_cast<std::uint8_t*>(vips_image_write_to_memory(band, &size));
  std::vector<std::uint8_t> values(bytes, bytes + size);
  g_free(bytes);
  for (VipsImage* image : {file, sized, band}) g_object_unref(image);
  return values;
}

// The least (or, with `most`, the greatest) value within r pixels across and down of each
// pixel, the picture's edges clamped: a row pass, then a column pass.
std::vector<std::uint8_t> extreme(std::vector<std::uint8_t> v, int width, int height, int r, bool most) {
  auto pass = [&](int count, int length, std::ptrdiff_t step, std::ptrdiff_t lineStep) {
    std::vector<std::uint8_t> line(length);
    for (int k = 0; k < count; ++k) {
      std::uint8_t* first = v.data() + k * lineStep;
      for (int i = 0; i < length; ++i) line[i] = first[i * step];
      for (int i = 0; i < length; ++i) {
        auto from = line.begin() + std::max(0, i - r), to = line.begin() + std::min(length, i + r + 1);
        first[i * step] = most ? *std::max_element(from, to) : *std::min_element(from, to);
      }
    }
  };
  pass(height, width, 1, width);
  pass(width, height, width, 1);
  return v;
}

// The cut-out's alpha follows a composite's true alpha: over the subject's core (2% of the
// smaller side in from its outline) at least half opaque, over the background as far out from
// it transparent (5 levels at most). The networks are not exact (a feathered outline, a stray
// speck), so each holds for 97% of its pixels; the mask inverted fails it outright, and turned
// or mirrored it leaves 0 to 83% of the core opaque on these composites.
void expectSubjectWhereItIs(const Png& png, const std::string& composite) {
  const auto truth = greyAt(media + "matting/" + composite + "/alpha.png", png.width, png.height);
  const int r = std::max(1, std::min(png.width, png.height) / 50);
  const auto core = extreme(truth, png.width, png.height, r, false);
  const auto far = extreme(truth, png.width, png.height, r, true);
  ASSERT_EQ(core.size() * 4, png.rgba.size());
  std::size_t coreCount = 0, coreOpaque = 0, farCount = 0, farClear = 0;
  for (std::size_t i = 0; i < core.size(); ++i) {
    const std::uint8_t a = png.rgba[4 * i + 3];
    if (core[i] == 255) coreCount++, coreOpaque += a >= 128;
    if (far[i] == 0) farCount++, farClear += a <= 5;
  }
  ASSERT_GT(coreCount, 0u);
  EXPECT_GE(double(coreOpaque) / coreCount, 0.97) << composite << ": the subject's core";
  EXPECT_GE(double(farClear) / farCount, 0.97) << composite << ": far from the subject";
}

}  // namespace

TEST(Driver, UsageLines) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{}, videoUsage},
      {{"--image", "a.png"}, stillUsage},
      {{"--out", "a.png"}, videoUsage},
      {{"--in", "clip.mp4"}, videoUsage},
      {{"--in", "clip.mp4", "--t", "0"}, videoUsage},
      {{"--in", "clip.mp4", "--t", "-1"}, videoUsage},
      {{"--in", "clip.mp4", "--t", "nan"}, videoUsage},
      {{"--image", "", "--out", "a.png"}, videoUsage},
      {{"--image-dir", "photos"}, folderUsage},
      {{"--image-dir", "photos", "--out", "a.png"}, folderUsage},
      {{"--out-dir", "cut"}, videoUsage},
  };
  for (const auto& c : cases) {
    ToolRun run = runJobHere(c.arguments);
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(StillImage, WritesTheCutOutAtTheRequestedSize) {
  struct Case {
    const char* picture;
    std::vector<std::string> options;
    int width, height;
    const char* composite = nullptr;  // under matting/: where the subject is, known
  } cases[] = {
      {"photos/p01_person_portrait_astronaut.png", {}, 512, 512},
      {"edge/e01_exif_orientation_6.jpg", {"--mode", "person"}, 1126, 661},  // upright
      {"photos/p05_people_two_standing.jpg", {"--size", "300x500", "--mode", "person"}, 300, 500},
      {"photos/p05_people_two_standing.jpg", {"--size", "0x200", "--mode", "person"}, 1126, 200},
      {"photos/p05_people_two_standing.jpg", {"--size", "250x-3", "--mode", "person"}, 250, 661},
      // Measured shares, core and far: 1.0 and 0.994; 1.0 and 1.0; 0.992 and 0.999.
      {"matting/m01_person_firefighter_lakeshore/composite.png", {"--mode", "person"}, 1280, 800,
       "m01_person_firefighter_lakeshore"},
      {"matting/m03_lion_mane_fur_forest/composite.jpg", {"--size", "640x400"}, 640, 400, "m03_lion_mane_fur_forest"},
      {"matting/m13_penguin_cut_by_right_and_bottom_border/composite.png", {"--size", "960x600"}, 960, 600,
       "m13_penguin_cut_by_right_and_bottom_border"},
  };
  for (const auto& c : cases) {
    std::string out = path("out.png");
    std::vector<std::string> arguments{"--image", media + c.picture, "--out", out};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 0) << c.picture << ": " << run.err;
    EXPECT_EQ(run.err, "done 1 frames\n");
    EXPECT_EQ(run.out, "");
    Png png = readPng(out);
    EXPECT_EQ(png.width, c.width) << c.picture;
    EXPECT_EQ(png.height, c.height) << c.picture;
    EXPECT_EQ(png.bands, 4);
    EXPECT_EQ(png.format, VIPS_FORMAT_UCHAR);
    bool transparent = false, opaque = false;
    for (std::size_t i = 3; i < png.rgba.size(); i += 4) {
      transparent |= png.rgba[i] == 0;
      opaque |= png.rgba[i] == 255;
      if (png.rgba[i] == 0) {
        ASSERT_EQ(png.rgba[i - 1] | png.rgba[i - 2] | png.rgba[i - 3], 0) << "alpha 0 is four zero bytes";
      }
    }
    EXPECT_TRUE(transparent && opaque) << c.picture << ": a subject over a transparent background";
    if (c.composite) expectSubjectWhereItIs(png, c.composite);
    fs::remove(out);
  }
}

TEST_F(StillImage, FailsWithOneLineAndWritesNothing) {
  std::string out = path("out.png");
  struct Case {
    std::string picture;
    std::vector<std::string> options;
    std::string outPath;
    std::string line;
  } cases[] = {
      {media + "edge/does_not_exist.png", {}, out, "cannot read " + media + "edge/does_not_exist.png"},
      {media + "edge/e11_zero_bytes.png", {}, out, "cannot read " + media + "edge/e11_zero_bytes.png"},
      {media + "edge/e11_text_file_named.png", {}, out, "cannot read " + media + "edge/e11_text_file_named.png"},
      {media + "edge/e10_truncated.png", {}, out, "cannot read " + media + "edge/e10_truncated.png"},
      {media + "edge/e10_truncated_55pct.jpg", {}, out, "cannot read " + media + "edge/e10_truncated_55pct.jpg"},
      {media + "photos/n01_texture_gravel_gray.png", {}, out, "no subject found in " + media + "photos/n01_texture_gravel_gray.png"},
      {media + "photos/p01_person_portrait_astronaut.png", {"--mode", "person"}, path("missing/out.png"),
       "cannot write " + path("missing/out.png") + ": No such file or directory"},
      {media + "photos/p01_person_portrait_astronaut.png", {"--size", "100000x100000"}, out,
       "cannot write " + out + ": the size 100000x100000 is too large (at most 120 million pixels)"},
      {media + "photos", {}, out, "cannot read " + media + "photos"},
      {webcam, {"--mode", "person"}, path("cut.JPG"),
       "cannot write " + path("cut.JPG") +
           ": a JPEG file cannot hold the cut-out's transparency (give a --background, or write .png or .webp)"},
      {webcam, {"--background", "#12345"}, out, "cannot read #12345"},
      {media + "edge/does_not_exist.png", {"--background", media + "edge/e11_text_file_named.png"}, out,
       "cannot read " + media + "edge/e11_text_file_named.png"},
      {media + "photos/p01_person_portrait_astronaut.png", {"--size", "9223372036854775807x100"}, out,
       "cannot write " + out + ": the size 9223372036854775807x100 is too large (at most 120 million pixels)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--image", c.picture, "--out", c.outPath};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_EQ(run.err, c.line + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 0) << c.line << ": nothing written";
  }
}

TEST_F(StillImage, ReplacesAnExistingFileOnlyOnSuccess) {
  std::string out = path("kept.png");
  std::ofstream(out) << "earlier";
  ToolRun failed = runTool({"--image", media + "photos/n01_texture_gravel_gray.png", "--out", out});
  EXPECT_EQ(failed.status, 1);
  std::ifstream kept(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier");
  ToolRun done = runTool({"--image", media + "photos/p13_person_webcam_head_shoulders.png", "--out", out, "--mode", "person"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(readPng(out).width, 400);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
}

TEST_F(StillImage, PathsAsTyped) {
  fs::path odd = dir / "-a picture ü.png";
  fs::copy_file(media + "photos/p13_person_webcam_head_shoulders.png", odd);
  ToolRun run = runJobHere({"--image", odd.string(), "--out", path("-out ü.png"), "--mode", "person"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(path("-out ü.png")));
  ToolRun missing = runJobHere({"--image", "-no such ü.png", "--out", path("x.png")});
  EXPECT_EQ(missing.err, "cannot read -no such ü.png\n");
}

TEST_F(StillImage, KeepsThePicturesOwnTransparency) {
  // A cut-out lion: wherever the picture is transparent, so is the result, with or without
  // decontamination, and nowhere is the result more opaque than the picture.
  std::string picture = media + "edge/e08_rgba_real_cutout_lion.png";
  Png source = readPng(picture);
  for (const char* decontaminate : {"on", "off"}) {
    std::string out = path(std::string("lion-") + decontaminate + ".png");
    ToolRun run = runJobHere({"--image", picture, "--out", out, "--decontaminate", decontaminate});
    ASSERT_EQ(run.status, 0) << run.err;
    Png result = readPng(out);
    ASSERT_EQ(result.rgba.size(), source.rgba.size());
    for (std::size_t i = 3; i < source.rgba.size(); i += 4)
      ASSERT_LE(result.rgba[i], source.rgba[i] + 1) << decontaminate << " at pixel " << i / 4;
  }
}

TEST_F(StillImage, WritesTheMaskAloneOrTheCutOutOverABackground) {
  // The mask is the cut-out's opacity (the picture is opaque); over a colour, each pixel is the
  // cut-out's colour over it, opaque.
  const std::vector<std::string> common{"--image", webcam, "--mode", "person"};
  auto run = [&](const std::string& name, std::vector<std::string> options) {
    options.insert(options.end(), {"--out", path(name)});
    options.insert(options.end(), common.begin(), common.end());
    ToolRun r = runTool(options);
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "done 1 frames\n");
    return readPng(path(name));
  };
  Png cutout = run("cut.png", {});
  Png mask = run("mask.png", {"--mask-only", "1"});
  Png over = run("over.png", {"--background", "#3366cC"});
  ASSERT_EQ(cutout.bands, 4);
  ASSERT_EQ(mask.bands, 1);
  ASSERT_EQ(over.bands, 3);
  ASSERT_EQ(mask.rgba.size() * 4, cutout.rgba.size());
  ASSERT_EQ(over.rgba.size() * 4, cutout.rgba.size() * 3);
  const int backdrop[] = {0x33, 0x66, 0xcc};
  int transparent = 0, opaque = 0;
  for (std::size_t i = 0; i < mask.rgba.size(); ++i) {
    int alpha = cutout.rgba[4 * i + 3];
    ASSERT_NEAR(mask.rgba[i], alpha, 1) << "pixel " << i;
    for (int c = 0; c < 3; ++c) {
      double expected = (cutout.rgba[4 * i + c] * alpha + backdrop[c] * (255 - alpha)) / 255.0;
      ASSERT_NEAR(over.rgba[3 * i + c], expected, 2) << "pixel " << i << " component " << c;
    }
    transparent += alpha == 0, opaque += alpha == 255;
  }
  EXPECT_TRUE(transparent > 0 && opaque > 0) << "both the backdrop and the subject show";
}

TEST_F(StillImage, FormatFollowsTheOutName) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string loader;
    int bands;
  } cases[] = {
      {"a.webp", {}, "webpload", 4},
      {"a.JPG", {"--background", media + "photos/n05_landscape_beach.png"}, "jpegload", 3},
      {"a.jpeg", {"--mask-only", "1"}, "jpegload", 1},
      {"a.png.WebP", {"--background", "#000000"}, "webpload", 3},
      {"a", {}, "pngload", 4},
      {"a.tif", {}, "pngload", 4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--image", webcam, "--out", path(c.name), "--mode", "person"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    Png written = readPng(path(c.name));
    EXPECT_EQ(written.loader, c.loader) << c.name;
    EXPECT_EQ(written.bands, c.bands) << c.name;
    EXPECT_EQ(written.width, 400) << c.name;
  }
}

TEST_F(StillImage, ReadsStandardInputAndWritesStandardOutput) {
  std::ifstream file(webcam, std::ios::binary);
  const std::string picture(std::istreambuf_iterator<char>(file), {});
  ToolRun piped = runTool({"--image", "-", "--out", "-", "--mode", "person"}, std::string::npos, -1, &picture);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "done 1 frames\n");
  ToolRun named = runTool({"--image", webcam, "--out", path("cut.png"), "--mode", "person"});
  ASSERT_EQ(named.status, 0) << named.err;
  std::ifstream written(path("cut.png"), std::ios::binary);
  EXPECT_TRUE(piped.out == std::string(std::istreambuf_iterator<char>(written), {})) << "the same PNG either way";

  const std::string nothing, text = "not a picture";
  for (const std::string* input : {&nothing, &text}) {
    ToolRun failed = runTool({"--image", "-", "--out", path("x.png")}, std::string::npos, -1, input);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "cannot read -\n");
  }
}

// A run stopped by a signal while it writes leaves neither the target nor its temporary. The
// huge picture takes seconds to render and encode, so the signal lands mid-write once the
// temporary has appeared.
TEST_F(StillImage, ARunInterruptedWhileWritingLeavesNothing) {
  auto temporaryAppeared = [&] {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".quelm-matte-")) return true;
    return false;
  };
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    pid_t pid = startTool({"--image", media + "edge/e12_huge_8000x6000.jpg", "--out", path("cut.png")});
    ASSERT_GT(pid, 0);
    int status = 0;
    bool writing = false, ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!(writing = temporaryAppeared()) && !(ended = waitpid(pid, &status, WNOHANG) == pid) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ended) kill(pid, writing ? signal : SIGKILL), waitpid(pid, &status, 0);
    ASSERT_TRUE(writing) << "the run never began writing: " << status;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 0) << "nothing left in the folder";
  }
}

// Jobs carry their own settings: two run at once on two threads of one process, with other
// feathering, segmentation and backgrounds, and each writes the very bytes the command line
// writes for its picture and options.
TEST_F(StillImage, TwoJobsAtOnceWriteWhatTheCommandLineWrites) {
  struct Case {
    std::string picture;
    std::vector<std::string> options;
    std::string out;
  } cases[] = {
      {webcam, {"--mode", "person", "--feather", "4", "--background", "#204080"}, "webcam.png"},
      {media + "photos/a05_bird_robin_bokeh.jpg",
       {"--feather", "0.5", "--erode", "2", "--background", media + "photos/n05_landscape_beach.png"},
       "robin.jpg"},
  };
  auto arguments = [&](const Case& c, const std::string& out) {
    std::vector<std::string> a{"--image", c.picture, "--out", out};
    a.insert(a.end(), c.options.begin(), c.options.end());
    return a;
  };
  auto bytes = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Case& c : cases) {
    ToolRun run = runTool(arguments(c, path("alone-" + c.out)));
    ASSERT_EQ(run.status, 0) << run.err;
  }
  std::optional<Failure> failures[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      std::vector<std::string> a = arguments(cases[i], path("together-" + cases[i].out));
      std::vector<const char*> argv{"quelm-matte"};
      for (const auto& word : a) argv.push_back(word.c_str());
      const Args options = parse(int(argv.size()), argv.data());
      auto done = runStillImage({.image = options.image, .out = options.out, .settings = options.settings});
      if (!done) failures[i] = done.failure();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i].out);
    EXPECT_FALSE(failures[i]) << failures[i]->line;
    const std::string alone = bytes(path("alone-" + cases[i].out));
    EXPECT_GT(alone.size(), 1000u);
    EXPECT_TRUE(bytes(path("together-" + cases[i].out)) == alone) << "not the command line's bytes";
  }
}

// A picture held in memory (a service's request) comes out as the bytes the command line
// writes, with where its subject lies; its failures are the command line's lines for standard
// input, each of its kind.
TEST_F(StillImage, InMemoryJobsWriteTheCommandLinesBytes) {
  auto bytes = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string webcamBytes = bytes(webcam);
  ToolRun run = runTool({"--image", webcam, "--out", path("cut.webp"), "--mode", "person", "--size", "200x150"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto done = runPicture({.picture = webcamBytes,
                          .settings = {.width = 200, .height = 150, .mode = "person"},
                          .format = imaging::FileFormat::webp});
  ASSERT_TRUE(done) << done.failure().line;
  EXPECT_TRUE(done->bytes == bytes(path("cut.webp")));
  EXPECT_EQ(done->width, 200);
  EXPECT_EQ(done->height, 150);
  // Where the subject lies: what the mask the command line writes for the same options says.
  ToolRun maskRun = runTool({"--image", webcam, "--out", path("mask.png"), "--mode", "person", "--size", "200x150",
                             "--mask-only", "1"});
  ASSERT_EQ(maskRun.status, 0) << maskRun.err;
  const Png mask = readPng(path("mask.png"));
  ASSERT_EQ(mask.rgba.size(), 200u * 150);
  std::int64_t left = 200, right = -1, top = 150, bottom = -1, whole = 0;
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 200; ++x) {
      const std::uint8_t value = mask.rgba[std::size_t(y) * 200 + x];
      whole += value == 255;
      if (value) left = std::min<std::int64_t>(left, x), right = std::max<std::int64_t>(right, x), top = std::min<std::int64_t>(top, y), bottom = y;
    }
  const SubjectBox& box = done->subject;
  EXPECT_EQ(box.x, left);
  EXPECT_EQ(box.y, top);
  EXPECT_EQ(box.width, right - left + 1);
  EXPECT_EQ(box.height, bottom - top + 1);
  EXPECT_DOUBLE_EQ(box.opaqueShare, double(whole) / (200 * 150));
  EXPECT_LT(box.width * box.height, 200 * 150) << "the fixture's subject leaves some of the frame clear";

  const std::string gravel = bytes(media + "photos/n01_texture_gravel_gray.png");
  struct Case {
    PictureJob job;
    Failure::Kind kind;
    std::string line;
  } cases[] = {
      {{.picture = "not a picture"}, Failure::Kind::input, "cannot read -"},
      {{.picture = gravel}, Failure::Kind::noSubject, "no subject found in -"},
      {{.picture = webcamBytes, .maxPixels = 100'000}, Failure::Kind::tooLarge,
       "cannot write -: the size 400x300 is too large (at most 100000 pixels)"},
      {{.picture = webcamBytes, .settings = {.background = "sky.png"}}, Failure::Kind::input, "cannot read sky.png"},
      {{.picture = webcamBytes, .format = imaging::FileFormat::jpeg}, Failure::Kind::input,
       "cannot write -: a JPEG file cannot hold the cut-out's transparency (give a --background, or write .png or .webp)"},
  };
  for (const Case& c : cases) {
    auto failed = runPicture(c.job);
    ASSERT_FALSE(failed) << c.line;
    EXPECT_EQ(failed.failure().kind, c.kind) << c.line;
    EXPECT_EQ(failed.failure().line, c.line);
  }
}

// The output never replaces a file the run reads, however it is named: the same path, a hard
// or a symbolic link, the background.
TEST_F(StillImage, NeverReplacesWhatItReads) {
  const std::string in = path("in.png"), sky = path("sky.png");
  fs::copy_file(webcam, in);
  fs::copy_file(media + "photos/n05_landscape_beach.png", sky);
  fs::create_hard_link(in, path("hard.png"));
  fs::create_symlink(in, path("soft.png"));
  const std::string before = bytesOf(in), skyBefore = bytesOf(sky);
  struct Case {
    std::string out;
    std::vector<std::string> options;
  } cases[] = {{in, {}}, {path("hard.png"), {}}, {path("soft.png"), {}}, {sky, {"--background", sky}}};
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"--image", in, "--out", c.out, "--mode", "person"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_EQ(run.err, "cannot write " + c.out + ": it is the input\n");
    EXPECT_TRUE(bytesOf(in) == before && bytesOf(sky) == skyBefore) << c.out << ": an input was replaced";
    EXPECT_TRUE(fs::is_symlink(path("soft.png")));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 4) << "no temporary left";
}

// A write that fails says why, and a device named as the output is written, not replaced.
TEST_F(StillImage, WriteFailuresNameTheirCause) {
  ToolRun full = runJobHere({"--image", webcam, "--out", "/dev/full", "--mode", "person"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "cannot write /dev/full: No space left on device\n");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  ToolRun null = runJobHere({"--image", webcam, "--out", "/dev/null", "--mode", "person"});
  EXPECT_EQ(null.status, 0) << null.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // A reader that goes away after the first bytes of a picture larger than a pipe holds.
  ToolRun closed = runTool({"--image", webcam, "--out", "-", "--mode", "person", "--size", "2000x1500"}, 1);
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "cannot write -: Broken pipe\n");
}

// An output that cannot be made is refused before the network runs on the picture.
TEST_F(StillImage, AnOutputThatCannotBeMadeIsRefusedFirst) {
  static std::atomic<int> runs{0};
  segmentation::runFails = [] { return ++runs, false; };
  for (const std::string& out : {path("missing/cut.png"), dir.string()}) {
    ToolRun run = runJobHere({"--image", webcam, "--out", out, "--mode", "person"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("cannot write " + out + ": ", 0), 0u) << run.err;
  }
  segmentation::runFails = nullptr;
  EXPECT_EQ(runs, 0) << "the network ran for an output that could not be written";
}

// Help and the version go to standard output with status 0, whatever else is given; a key
// that only looks like one of them is still ignored.
TEST(Driver, HelpAndVersion) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--image", "a.png", "--help", "x"}}) {
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    for (const char* shown : {"--image <picture>", "--image-dir <folder>", "--out <webm|mov>", "> frames.rgba",
                              "--size WxH", "--fit", "--mode", "--erode", "--feather", "--decontaminate", "--smooth",
                              "--mask-only", "--background", "--trim", "--format", "--report", "(default 1.5)",
                              "--serve HOST:PORT", "--queue", "--max-bytes", "--max-pixels", "--drain-seconds",
                              "--token-file"})
      EXPECT_NE(run.out.find(shown), std::string::npos) << shown;
  }
  ToolRun version = runJobHere({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("quelm-matte ", 0), 0u) << version.out;
  for (const char* shown : {"ONNX Runtime 1.", "isnet.onnx: IS-Net", "person_square.onnx: MediaPipe", "libvips ", "libavcodec "})
    EXPECT_NE(version.out.find(shown), std::string::npos) << shown;
  ToolRun lookalike = runJobHere({"--helpme", "x"});
  EXPECT_EQ(lookalike.status, 1);
  EXPECT_EQ(lookalike.err, videoUsage);
}

// New options refuse a value they cannot use, where the first options fall back on their default.
TEST(Driver, NewOptionsRefuseValuesTheyCannotUse) {
  struct Case {
    std::vector<std::string> options;
    std::string line;
  } cases[] = {
      {{"--fit", "squash"}, "--fit takes stretch, contain or cover, not squash\n"},
      {{"--trim", "-1"}, "--trim takes a number of pixels, not -1\n"},
      {{"--trim", "2.5"}, "--trim takes a number of pixels, not 2.5\n"},
      {{"--format", "gif"}, "--format takes png, webp or jpg, not gif\n"},
      {{"--format", "gif", "--format", "webp", "--fit", "cover", "--fit", ""}, "--fit takes stretch, contain or cover, not \n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"--image", webcam, "--out", "/tmp/never-written.png"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.line);
  }
}

// A picture of two colours, 4x2 (left red, right blue), brought over 6x6: stretched; scaled
// by 1.5 and placed 2 rows up between clear bars; scaled by 3 and cut 3 columns in on each side.
TEST(Fit, PlacesThePictureAsTheFitSays) {
  const std::uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
  std::vector<std::uint8_t> pixels(8 * 4);
  for (std::size_t i = 0; i < 8; ++i) std::copy_n(i % 4 < 2 ? red : blue, 4, &pixels[i * 4]);
  const Image picture = Image::fromPixels({pixels.data(), 4, 2, 16, imaging::PixelFormat::rgba8});
  const Rect rect{0, 0, 6, 6};
  struct Case {
    Settings::Fit fit;
    Rect area;
    const char* rows[6];  // top first: r red, b blue, . clear, - a blend
  } cases[] = {
      {Settings::Fit::stretch, rect, {"rrrbbb", "rrrbbb", "rrrbbb", "rrrbbb", "rrrbbb", "rrrbbb"}},
      {Settings::Fit::contain, {0, 2, 6, 3}, {"......", "rrrbbb", "rrrbbb", "rrrbbb", "......", "......"}},
      // Enlarged three times, the edge between the colours is a blend two pixels wide.
      {Settings::Fit::cover, rect, {"rr--bb", "rr--bb", "rr--bb", "rr--bb", "rr--bb", "rr--bb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.fit));
    const FittedPicture fitted = fittedTo(picture, rect, c.fit);
    EXPECT_EQ(fitted.area, c.area);
    std::vector<std::uint8_t> out(6 * 6 * 4);
    ctx.render(fitted.picture, out.data(), 24, rect);
    for (int y = 0; y < 6; ++y) {
      std::string row;
      for (int x = 0; x < 6; ++x) {
        const std::uint8_t* p = &out[std::size_t(y * 6 + x) * 4];
        row += p[3] == 0 ? '.' : p[3] == 255 && p[0] > 200 && p[2] < 55 ? 'r' : p[3] == 255 && p[2] > 200 && p[0] < 55 ? 'b' : '-';
      }
      EXPECT_EQ(row, c.rows[y]) << "row " << y;
    }
  }
}

// contain keeps the picture whole and in shape, with clear bars (in the mask too); cover fills
// the frame; both differ from the stretch.
TEST_F(StillImage, FitKeepsThePicturesShape) {
  const std::string people = media + "photos/p05_people_two_standing.jpg";  // 1126x661
  auto cut = [&](const std::string& fit, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments{"--image", people, "--out", path(fit + ".png"), "--size", "300x300",
                                       "--fit", fit, "--mode", "person"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    return readPng(path(fit + ".png"));
  };
  const Png stretch = cut("stretch"), contain = cut("contain"), cover = cut("cover");
  const Png mask = [&] {
    std::vector<std::string> a{"--image", people, "--out", path("mask.png"), "--size", "300x300", "--fit", "contain",
                               "--mode", "person", "--mask-only", "1"};
    EXPECT_EQ(runJobHere(a).status, 0);
    return readPng(path("mask.png"));
  }();
  ASSERT_EQ(contain.rgba.size(), 300u * 300 * 4);
  ASSERT_EQ(mask.rgba.size(), 300u * 300);
  // 1126x661 scaled to 300x176.1 and placed 62 rows up: rows 0 to 60 and 238 to 299 (from
  // the top) are bars; row 61 is partly the picture's.
  for (int y : {0, 60, 238, 299})
    for (int x = 0; x < 300; ++x) {
      ASSERT_EQ(contain.rgba[(std::size_t(y) * 300 + x) * 4 + 3], 0) << "bar at " << x << "," << y;
      ASSERT_EQ(mask.rgba[std::size_t(y) * 300 + x], 0) << "mask in the bar at " << x << "," << y;
    }
  std::size_t opaqueInside = 0;
  for (int y = 63; y < 237; ++y)
    for (int x = 0; x < 300; ++x) opaqueInside += contain.rgba[(std::size_t(y) * 300 + x) * 4 + 3] == 255;
  EXPECT_GT(opaqueInside, 300u * 20) << "the people show between the bars";
  EXPECT_FALSE(cover.rgba == stretch.rgba || contain.rgba == stretch.rgba);
}

// --trim cuts the output to the subject's box and the margin, within the picture: the same
// pixels as the untrimmed output there.
TEST_F(StillImage, TrimCutsToTheSubject) {
  auto cut = [&](const std::string& name, std::vector<std::string> more) {
    std::vector<std::string> arguments{"--image", webcam, "--out", path(name), "--mode", "person", "--size", "200x150"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    return readPng(path(name));
  };
  const Png whole = cut("whole.png", {});
  int left = 200, right = -1, top = 150, bottom = -1;
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 200; ++x)
      if (whole.rgba[(std::size_t(y) * 200 + x) * 4 + 3]) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = y;
  ASSERT_GT(right, left);
  for (int margin : {0, 5, 1000}) {
    SCOPED_TRACE(margin);
    const Png trimmed = cut("trim.png", {"--trim", std::to_string(margin)});
    const int x0 = std::max(0, left - margin), y0 = std::max(0, top - margin);
    const int x1 = std::min(199, right + margin), y1 = std::min(149, bottom + margin);
    ASSERT_EQ(trimmed.width, x1 - x0 + 1);
    ASSERT_EQ(trimmed.height, y1 - y0 + 1);
    for (int y = 0; y < trimmed.height; ++y)
      for (int x = 0; x < trimmed.width; ++x)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(trimmed.rgba[(std::size_t(y) * trimmed.width + x) * 4 + k],
                    whole.rgba[(std::size_t(y + y0) * 200 + x + x0) * 4 + k]) << x << "," << y;
  }
}

// Standard output has no name to say the format: --format does; a name that says another
// format than --format is refused.
TEST_F(StillImage, FormatForStandardOutput) {
  ToolRun webp = runJobHere({"--image", webcam, "--out", "-", "--mode", "person", "--format", "webp"});
  EXPECT_EQ(webp.status, 0) << webp.err;
  EXPECT_EQ(webp.out.substr(8, 4), "WEBP");
  ToolRun mismatch = runJobHere({"--image", webcam, "--out", path("a.png"), "--format", "webp"});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, "cannot write " + path("a.png") + ": its name asks for png, not --format webp\n");
}

// --report: the picture, its output, status, time, size, the subject's box and opaque share,
// written whole, also when the run failed.
TEST_F(StillImage, ReportSaysWhatWasDone) {
  ToolRun done = runJobHere({"--image", webcam, "--out", path("cut.png"), "--mode", "person", "--report", path("r.json")});
  ASSERT_EQ(done.status, 0) << done.err;
  auto report = nlohmann::json::parse(bytesOf(path("r.json")));
  EXPECT_EQ(report["mode"], "still");
  ASSERT_EQ(report["entries"].size(), 1u);
  const auto& entry = report["entries"][0];
  EXPECT_EQ(entry["input"], webcam);
  EXPECT_EQ(entry["output"], path("cut.png"));
  EXPECT_EQ(entry["status"], "done");
  EXPECT_EQ(entry["width"], 400);
  EXPECT_GT(entry["ms"].get<double>(), 0);
  EXPECT_GT(entry["subject"]["height"].get<int>(), 100);
  EXPECT_GT(entry["opaqueShare"].get<double>(), 0.1);

  ToolRun failed = runJobHere({"--image", media + "photos/n01_texture_gravel_gray.png", "--out", path("no.png"),
                               "--report", path("r.json")});
  EXPECT_EQ(failed.status, 1);
  report = nlohmann::json::parse(bytesOf(path("r.json")));
  EXPECT_EQ(report["entries"][0]["status"], "failed");
  EXPECT_EQ(report["entries"][0]["reason"], "no subject found in " + media + "photos/n01_texture_gravel_gray.png");
  ToolRun nowhere = runJobHere({"--image", webcam, "--out", path("x.png"), "--report", path("missing/r.json")});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "cannot write " + path("missing/r.json") + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(path("x.png"))) << "refused before any work";
}
