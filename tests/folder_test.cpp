// Folder mode: which files of a folder are pictures, the lines for each picture in order, what
// is written where, and the folder's own failures; end to end through the built program, and
// through the driver's job in this process.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string media = std::string(QUELM_SHARED_DIR) + "/media/";

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = freshFolder("folder");
    fs::create_directories(dir / "in");
  }
  void TearDown() override { fs::remove_all(dir); }
  // A shared file copied into the input folder under another name.
  void put(const std::string& shared, const std::string& name) const { fs::copy_file(media + shared, in() + "/" + name); }
  std::string in() const { return (dir / "in").string(); }
  fs::path dir;
};

struct Header {
  int width = 0, height = 0, bands = 0;
};

Header header(const fs::path& path) {
  VIPS_INIT("folder_test");
  vips_cache_set_max(0);
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (!image) return {};
  Header h{image->Xsize, image->Ysize, image->Bands};
  g_object_unref(image);
  return h;
}

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST_F(Folder, EveryPictureInNameOrderEachFailureOnItsOwn) {
  put("photos/a05_bird_robin_bokeh.jpg", "a");  // a picture by its content alone
  put("photos/p13_person_webcam_head_shoulders.png", "b.png");
  put("edge/e10_truncated_55pct.jpg", "c.jpg");
  put("photos/n01_texture_gravel_gray.png", "d.png");
  put("photos/p13_person_webcam_head_shoulders.png", "e.jpg");  // PNG data
  put("photos/a05_bird_robin_bokeh.jpg", "e.png");              // would write e.png again
  put("edge/e11_text_file_named.png", "notes.png");
  put("edge/e11_zero_bytes.png", "empty.png");
  put("video/v03_real_webcam_head_shoulders_400x300_25fps.mp4", "clip.mp4");
  fs::create_directories(dir / "in" / "sub");
  put("photos/p13_person_webcam_head_shoulders.png", "sub/f.png");
  const std::string out = (dir / "made" / "out").string();  // made, parents and all

  ToolRun run = runTool({"--image-dir", in(), "--out-dir", out + "/", "--mode", "person"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // A file named as a picture that holds none fails as one; what neither its name nor its
  // content says is a picture (the clip) is no picture of the folder.
  EXPECT_EQ(run.err, "1/8 a\n"
                     "2/8 b.png\n"
                     "3/8 c.jpg\n"
                     "cannot read " + in() + "/c.jpg\n"
                     "4/8 d.png\n"
                     "no subject found in " + in() + "/d.png\n"
                     "5/8 e.jpg\n"
                     "6/8 e.png\n"
                     "cannot write " + out + "/e.png: another picture of the folder is written there\n"
                     "7/8 empty.png\n"
                     "cannot read " + in() + "/empty.png\n"
                     "8/8 notes.png\n"
                     "cannot read " + in() + "/notes.png\n"
                     "done 3 frames\n");
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"a.png", "b.png", "e.png"}));
  struct Written {
    const char* name;
    int width, height;
  } written[] = {{"a.png", 380, 254}, {"b.png", 400, 300}, {"e.png", 400, 300}};  // e.png is e.jpg's
  for (const auto& w : written) {
    Header h = header(fs::path(out) / w.name);
    EXPECT_EQ(h.width, w.width) << w.name;
    EXPECT_EQ(h.height, w.height) << w.name;
    EXPECT_EQ(h.bands, 4) << w.name;
  }
}

TEST_F(Folder, TheOptionsApplyToEveryPicture) {
  put("photos/a05_bird_robin_bokeh.jpg", "a.jpg");
  put("photos/p13_person_webcam_head_shoulders.png", "b.png");
  const fs::path out = dir / "out";
  struct Case {
    std::vector<std::string> options;
    int bands;
  } cases[] = {{{"--mask-only", "1"}, 1}, {{"--background", "#ffffff"}, 3}};
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"--image-dir", in(), "--out-dir", out.string(), "--size", "64x48", "--mode", "person"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "1/2 a.jpg\n2/2 b.png\ndone 2 frames\n");
    for (const char* name : {"a.png", "b.png"}) {
      Header h = header(out / name);
      EXPECT_EQ(h.width, 64) << name;
      EXPECT_EQ(h.height, 48) << name;
      EXPECT_EQ(h.bands, c.bands) << name;
    }
  }
}

TEST_F(Folder, TheFoldersOwnFailures) {
  std::ofstream(dir / "file") << "not a folder";
  const std::string missing = (dir / "missing").string(), file = (dir / "file").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
    int status;
  } cases[] = {
      {{"--image-dir", missing, "--out-dir", (dir / "out").string()},
       "cannot read " + missing + ": No such file or directory\n", 1},
      {{"--image-dir", file, "--out-dir", (dir / "out").string()}, "cannot read " + file + ": Not a directory\n", 1},
      {{"--image-dir", in(), "--out-dir", file + "/out"}, "cannot write " + file + "/out: Not a directory\n", 1},
      {{"--image-dir", in(), "--out-dir", (dir / "out").string()}, "done 0 frames\n", 0},
  };
  for (const auto& c : cases) {
    ToolRun run = runJobHere(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.err;
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(fs::is_directory(dir / "out")) << "an empty folder still makes its output folder";
}

// An output folder that is the input folder: no picture is replaced by another's cut-out or
// by its own, and the others are written beside them.
TEST_F(Folder, NoPictureOfTheFolderIsReplaced) {
  put("photos/p13_person_webcam_head_shoulders.png", "a.png");  // would write itself
  put("photos/a05_bird_robin_bokeh.jpg", "b.jpg");              // b.png is new
  put("photos/a05_bird_robin_bokeh.jpg", "c.jpg");              // would write c.png, a picture of the folder
  put("photos/p13_person_webcam_head_shoulders.png", "c.png");  // would write itself
  std::map<std::string, std::string> before;
  for (const char* name : {"a.png", "b.jpg", "c.jpg", "c.png"}) before[name] = bytesOf(dir / "in" / name);

  ToolRun run = runJobHere({"--image-dir", in(), "--out-dir", in() + "/", "--size", "64x48", "--mode", "person"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "1/4 a.png\n"
                     "cannot write " + in() + "/a.png: it is the input\n"
                     "2/4 b.jpg\n"
                     "3/4 c.jpg\n"
                     "cannot write " + in() + "/c.png: it is another picture of the folder\n"
                     "4/4 c.png\n"
                     "cannot write " + in() + "/c.png: it is the input\n"
                     "done 1 frames\n");
  for (const auto& [name, bytes] : before) EXPECT_TRUE(bytesOf(dir / "in" / name) == bytes) << name << " was replaced";
  EXPECT_EQ(header(dir / "in" / "b.png").width, 64);
}

// --format names the outputs' format and extension; a format without transparency needs a
// background, which the run says before any picture is read.
TEST_F(Folder, TheFormatNamesEveryOutput) {
  put("photos/a05_bird_robin_bokeh.jpg", "a.jpg");
  put("photos/p13_person_webcam_head_shoulders.png", "b.png");
  const fs::path out = dir / "out";
  ToolRun webp = runJobHere({"--image-dir", in(), "--out-dir", out.string(), "--size", "64x48", "--mode", "person",
                             "--format", "webp"});
  EXPECT_EQ(webp.status, 0) << webp.err;
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"a.webp", "b.webp"}));
  EXPECT_EQ(header(out / "a.webp").bands, 4);
  ToolRun jpeg = runJobHere({"--image-dir", in(), "--out-dir", out.string(), "--format", "jpg"});
  EXPECT_EQ(jpeg.status, 1);
  EXPECT_EQ(jpeg.err, "cannot write " + out.string() +
                          ": a JPEG file cannot hold the cut-out's transparency (give a --background, or write .png or .webp)\n");
  ToolRun over = runJobHere({"--image-dir", in(), "--out-dir", out.string(), "--size", "64x48", "--mode", "person",
                             "--format", "JPG", "--background", "#ffffff"});
  EXPECT_EQ(over.status, 0) << over.err;
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"a.jpg", "a.webp", "b.jpg", "b.webp"}));
  EXPECT_EQ(header(out / "b.jpg").bands, 3);
}

// --report has an entry for every picture, the failed ones with their reason, written whole
// though the run failed.
TEST_F(Folder, ReportHasEveryPicture) {
  put("photos/p13_person_webcam_head_shoulders.png", "a.png");
  put("photos/n01_texture_gravel_gray.png", "b.png");
  const std::string report = (dir / "report.json").string();
  ToolRun run = runJobHere({"--image-dir", in(), "--out-dir", (dir / "out").string(), "--size", "64x48", "--mode",
                            "person", "--trim", "2", "--report", report});
  EXPECT_EQ(run.status, 1);
  const auto json = nlohmann::json::parse(bytesOf(report));
  EXPECT_EQ(json["mode"], "folder");
  EXPECT_TRUE(json["failure"].is_null());
  ASSERT_EQ(json["entries"].size(), 2u);
  const auto &a = json["entries"][0], &b = json["entries"][1];
  EXPECT_EQ(a["input"], in() + "/a.png");
  EXPECT_EQ(a["output"], (dir / "out" / "a.png").string());
  EXPECT_EQ(a["status"], "done");
  EXPECT_EQ(a["width"], header(dir / "out" / "a.png").width) << "the trimmed size";
  EXPECT_EQ(a["height"], header(dir / "out" / "a.png").height);
  EXPECT_LE(a["subject"]["x"].get<int>(), 2);
  EXPECT_EQ(b["status"], "failed");
  EXPECT_EQ(b["reason"], "no subject found in " + in() + "/b.png");
}
