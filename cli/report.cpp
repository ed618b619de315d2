/*
 * Turns each picture's or video's outcome into one JSON entry appended to the entries array, and
 * text() wraps the mode, any run-wide failure and the entries into one indented document. A failed
 * entry keeps its input, output, status and reason, but has no size or subject.
 */
#include "cli/report.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

json subjectOf(const std::optional<SubjectBox>& subject) {
  if (!subject) return nullptr;
  json box = nullptr;
  // A subject with zero width gives a null box, while its opaqueShare is still reported.
  if (subject->width > 0) box = {{"x", subject->x}, {"y", subject->y}, {"width", subject->width}, {"height", subject->height}};
  return box;
}

json opaqueShareOf(const std::optional<SubjectBox>& subject) {
  if (!subject) return nullptr;
  return subject->opaqueShare;
}

std::string dumped(const json& value, int indent) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void Report::add(const PictureReport& picture) {
  json entry = {{"input", picture.input},
                {"output", picture.output},
                {"status", picture.failure ? "failed" : "done"},
                {"reason", picture.failure ? json(*picture.failure) : json(nullptr)},
                {"ms", picture.ms}};
  if (!picture.failure) {
    entry["width"] = picture.width, entry["height"] = picture.height;
    entry["subject"] = subjectOf(picture.subject), entry["opaqueShare"] = opaqueShareOf(picture.subject);
  }
  entries_.push_back(std::move(entry));
}

void Report::addVideo(const VideoJob& job, const Result<VideoDone>& done) {
  json entry = {{"input", job.input},
                {"output", job.out.empty() ? "-" : job.out},
                {"status", done ? "done" : "failed"},
                {"reason", done ? json(nullptr) : json(done.failure().line)}};
  if (done) {
    // busySeconds is in seconds, so 1.5 becomes 1500 ms.
    entry["ms"] = done->busySeconds * 1000;
    entry["frames"] = done->frames;
    entry["width"] = done->width, entry["height"] = done->height;
    entry["subject"] = subjectOf(done->subject), entry["opaqueShare"] = opaqueShareOf(done->subject);
  }
  entries_.push_back(std::move(entry));
}

std::string Report::text() const {
  const nlohmann::json whole = {
      {"mode", mode_}, {"failure", failure_ ? nlohmann::json(*failure_) : nlohmann::json(nullptr)}, {"entries", entries_}};
  return dumped(whole, 2) + "\n";
}
