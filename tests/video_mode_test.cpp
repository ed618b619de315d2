// Video mode on the shared clips: the raw frame stream, the progress and final lines, and every
// way a run can fail; end to end through the built program, and through the driver's job in
// this process where no process of its own is needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "run_tool.h"

namespace {

const std::string clips = std::string(QUELM_SHARED_DIR) + "/media/video/";
const std::string clip = clips + "v10_h264_1080p30_people_zoom_pan.mp4";
constexpr std::size_t kFrameBytes = 108 * 192 * 4;

// The small output size keeps the runs quick; the person route keeps segmentation quick.
std::vector<std::string> videoRun(const std::string& path, std::vector<std::string> more = {}) {
  std::vector<std::string> a{"--in", path, "--size", "108x192", "--mode", "person"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The expected lines, then an average with one decimal ("12.3") and " ms/frame)".
bool isReport(const std::string& err, const std::string& head) {
  const std::string tail = " ms/frame)\n";
  if (err.rfind(head, 0) != 0 || err.size() < head.size() + tail.size() + 3) return false;
  std::string average = err.substr(head.size(), err.size() - head.size() - tail.size());
  auto dot = average.find('.');
  return err.compare(err.size() - tail.size(), tail.size(), tail) == 0 && dot != std::string::npos && dot > 0 &&
         dot + 2 == average.size() && average.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace

TEST(VideoMode, StreamsWholeFramesWithProgressAndAReport) {
  struct Case {
    std::vector<std::string> range;
    int frames;
    std::string progress;  // the lines before the final report
  } cases[] = {
      {{"--ss", "0", "--t", "1"}, 30, "frame 15/30\nframe 30/30\n"},
      {{"--ss", "2", "--t", "0.5", "--smooth", "0"}, 15, "frame 15/15\n"},
      {{"--ss", "4.5", "--t", "2"}, 15, "frame 15/60\n"},  // the clip ends at 5 s
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(videoRun(clip, c.range));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size(), c.frames * kFrameBytes);
    EXPECT_TRUE(isReport(run.err, c.progress + "done " + std::to_string(c.frames) + " frames (")) << run.err;
  }
}

TEST(VideoMode, ARangePastTheEndYieldsNoFrames) {
  ToolRun run = runTool(videoRun(clip, {"--ss", "1000", "--t", "1"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "done 0 frames (0.0 ms/frame)\n");
  EXPECT_EQ(run.out, "");
}

TEST(VideoMode, FailsWithOneLineBeforeAnyFrame) {
  struct Case {
    std::vector<std::string> arguments;
    std::string linePrefix;
  } cases[] = {
      {videoRun(clips + "v15_audio_only.m4a", {"--t", "1"}), "no video track in " + clips + "v15_audio_only.m4a"},
      {videoRun(clips + "v17_text_named.mp4", {"--t", "1"}), "no video track in " + clips + "v17_text_named.mp4"},
      {videoRun(clips + "v17c_zero_bytes.mp4", {"--t", "1"}), "no video track in " + clips + "v17c_zero_bytes.mp4"},
      {videoRun(clips + "missing.mp4", {"--t", "1"}), "no video track in " + clips + "missing.mp4"},
      {videoRun(clip, {"--t", "inf"}), "cannot count the frames of a range of inf seconds"},
      {videoRun(clip, {"--t", "1e308"}), "cannot count the frames of a range of "},
      {{"--in", clip, "--t", "1", "--size", "100000x100000"},
       "cannot allocate a frame: the size 100000x100000 is too large (at most 120 million pixels)"},
      {videoRun(clip, {"--t", "1", "--background", "#0000"}), "cannot read #0000"},
      {{"--in", clips + "missing.mp4", "--t", "1", "--size", "9223372036854775807x100"},
       "cannot allocate a frame: the size 9223372036854775807x100 is too large (at most 120 million pixels)"},
      // Standard error stays valid UTF-8 whatever bytes the path holds.
      {videoRun(clips + "clip-\xff\xfe-x.mp4", {"--t", "1"}), "no video track in " + clips + "clip-\\xff\\xfe-x.mp4"},
  };
  for (const auto& c : cases) {
    ToolRun run = runJobHere(c.arguments);
    EXPECT_EQ(run.status, 1) << c.linePrefix;
    EXPECT_EQ(run.err.rfind(c.linePrefix, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(VideoMode, AReaderThatGoesAwayEndsTheRunWithAWriteFailure) {
  ToolRun run = runTool(videoRun(clip, {"--t", "2"}), kFrameBytes);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err.substr(run.err.rfind("write failed")), "write failed: Broken pipe\n");
}

TEST(VideoMode, TheStreamReadsBackAsRawVideo) {
  auto file = std::filesystem::temp_directory_path() / ("stream-" + std::to_string(getpid()) + ".rgba");
  ToolRun run = runTool(videoRun(clips + "v12_rotation_90_display_matrix.mp4", {"--t", "0.5"}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::ofstream(file, std::ios::binary) << run.out;
  std::string command = "ffmpeg -v error -f rawvideo -pix_fmt rgba -s 108x192 -i " + file.string() +
                        " -f null - 2>&1 && echo read";
  FILE* pipe = popen(command.c_str(), "r");
  char line[256] = {};
  std::string said;
  while (fgets(line, sizeof line, pipe)) said += line;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(said, "read\n");
  EXPECT_GT(run.out.size(), 0u);
  EXPECT_EQ(run.out.size() % kFrameBytes, 0u);
  std::filesystem::remove(file);
}

TEST(VideoMode, TheMaskAloneOrTheFramesOverABackground) {
  // The same frames three ways: the mask is each cut-out frame's opacity, one byte a pixel;
  // over a colour, every pixel is the cut-out's colour over it, opaque.
  const std::vector<std::string> range{"--ss", "1", "--t", "0.5"};
  ToolRun cutout = runJobHere(videoRun(clip, range));
  std::vector<std::string> maskOnly = range, over = range;
  maskOnly.insert(maskOnly.end(), {"--mask-only", "1"});
  over.insert(over.end(), {"--background", "#10e080"});
  ToolRun mask = runJobHere(videoRun(clip, maskOnly)), backdrop = runJobHere(videoRun(clip, over));
  for (const ToolRun* run : {&cutout, &mask, &backdrop}) EXPECT_EQ(run->status, 0) << run->err;
  ASSERT_EQ(cutout.out.size(), 15 * kFrameBytes);
  ASSERT_EQ(mask.out.size(), cutout.out.size() / 4);
  ASSERT_EQ(backdrop.out.size(), cutout.out.size());
  const int colour[] = {0x10, 0xe0, 0x80};
  int seen[2] = {};
  for (std::size_t i = 0; i < mask.out.size(); ++i) {
    const auto* c = reinterpret_cast<const std::uint8_t*>(&cutout.out[4 * i]);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&backdrop.out[4 * i]);
    ASSERT_NEAR(std::uint8_t(mask.out[i]), c[3], 1) << "pixel " << i;
    ASSERT_EQ(b[3], 255) << "pixel " << i;
    for (int k = 0; k < 3; ++k)
      ASSERT_NEAR(b[k], (c[k] * c[3] + colour[k] * (255 - c[3])) / 255.0, 2) << "pixel " << i << " component " << k;
    if (c[3] == 0 || c[3] == 255) ++seen[c[3] / 255];
  }
  EXPECT_TRUE(seen[0] > 0 && seen[1] > 0) << "both the backdrop and the subject show";
}

// Fitted inside the frame, a landscape clip keeps its shape between clear bars.
TEST(VideoMode, FitKeepsTheClipsShape) {
  const std::vector<std::string> range{"--ss", "1", "--t", "0.2"};
  auto alphaRows = [&](const std::string& fit) {  // of the first frame
    std::vector<std::string> arguments = videoRun(clip, range);
    arguments.insert(arguments.end(), {"--fit", fit});
    ToolRun run = runJobHere(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.size() % kFrameBytes, 0u);
    // Whether any pixel of each row of the first frame has opacity.
    std::vector<bool> seen(192);
    for (int y = 0; y < 192; ++y)
      for (int x = 0; x < 108; ++x) seen[y] = seen[y] || run.out[(std::size_t(y) * 108 + x) * 4 + 3] != 0;
    return seen;
  };
  // 1920x1080 into 108x192: 108x60.75, placed 66 rows up.
  const std::vector<bool> contain = alphaRows("contain");
  for (int y : {0, 64, 127, 191}) EXPECT_FALSE(contain[y]) << "row " << y << " is a bar";
  EXPECT_TRUE(std::count(contain.begin() + 66, contain.begin() + 126, true) > 0) << "the people show";
}

// On a terminal, progress is one line redrawn in place; the last line stays a line of its own.
TEST(VideoMode, ProgressOnATerminalIsOneLiveLine) {
  int terminal = -1, side = -1;
  ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  const int nothing = open("/dev/null", O_WRONLY);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(side, STDERR_FILENO), dup2(nothing, STDOUT_FILENO);
    close(terminal), close(side), close(nothing);
    std::vector<std::string> arguments = videoRun(clip, {"--t", "1"});
    std::vector<char*> argv{const_cast<char*>(QUELM_BINARY)};
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QUELM_BINARY, argv.data());
    _exit(127);
  }
  close(side), close(nothing);
  std::string seen;
  char chunk[4096];
  for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;) seen.append(chunk, std::size_t(n));
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("\r\x1b[Kframes 30/30 100% "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("frame 15/30"), std::string::npos) << "no progress lines of their own: " << seen;
  EXPECT_NE(seen.find("\r\x1b[Kdone 30 frames ("), std::string::npos) << seen;
}

// --report for a video: one entry, with the frames, the size and where the subject lies.
TEST(VideoMode, ReportSaysWhatWasDone) {
  const std::string file = std::filesystem::temp_directory_path() / ("report-" + std::to_string(getpid()) + ".json");
  ToolRun run = runJobHere(videoRun(clip, {"--ss", "1", "--t", "0.5", "--report", file}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::ifstream in(file);
  const auto report = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  std::filesystem::remove(file);
  EXPECT_EQ(report["mode"], "video");
  ASSERT_EQ(report["entries"].size(), 1u);
  const auto& entry = report["entries"][0];
  EXPECT_EQ(entry["input"], clip);
  EXPECT_EQ(entry["output"], "-");
  EXPECT_EQ(entry["status"], "done");
  EXPECT_EQ(entry["frames"], 15);
  EXPECT_EQ(entry["width"], 108);
  EXPECT_EQ(entry["height"], 192);
  EXPECT_GT(entry["subject"]["width"].get<int>(), 10);
  EXPECT_GT(entry["opaqueShare"].get<double>(), 0.05);
}
