#pragma once
// A run's report for programs to read (--report FILE.json): one entry per picture, or one for
// a video run, with what was read and written, how it ended, the time, the size, and where
// the subject lies. Collected as the run goes and written whole at its end, also when some
// pictures (or the run) failed.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "cli/console.h"

class Report {
 public:
  explicit Report(std::string mode) : mode_(std::move(mode)) {}

  void add(const PictureReport& picture);
  void addVideo(const VideoJob& job, const Result<VideoDone>& done);
  // A failure that ended the whole run.
  void failed(const std::string& line) { failure_ = line; }

  // The report as JSON text; any bytes that are no UTF-8 in paths are replaced.
  std::string text() const;

 private:
  std::string mode_;
  nlohmann::json entries_ = nlohmann::json::array();
  std::optional<std::string> failure_;
};

// A console that also puts each picture it is told of into a report.
class ReportingConsole : public Console {
 public:
  ReportingConsole(Console& console, Report& report) : console_(console), report_(report) {}
  void framesDone(std::int64_t frames, std::int64_t total) override { console_.framesDone(frames, total); }
  void pictureDone(std::size_t number, std::size_t total, const PictureReport& picture) override {
    report_.add(picture);
    console_.pictureDone(number, total, picture);
  }
  void warning(const std::string& text) override { console_.warning(text); }
  void line(const std::string& text) override { console_.line(text); }

 private:
  Console& console_;
  Report& report_;
};
