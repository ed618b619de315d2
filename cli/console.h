#pragma once
// How a run speaks to the person who started it, on standard error: its lines as they come
// (what scripts read), or, on a terminal, its progress as one live line redrawn in place, with
// the lines that matter kept above it.
#include <functional>
#include <memory>
#include <string>

#include "media/modes.h"

// Where a run's lines go, one at a time.
using Lines = std::function<void(const std::string& line)>;

class Console : public Progress {
 public:
  // A line of its own, such as the last one or a failure.
  virtual void line(const std::string& text) = 0;
};

// Each line as it comes: "frame 15/60" at every 15th frame and at the total; "3/40 photo.jpg"
// and its failure line, if any, for each picture; each warning.
std::unique_ptr<Console> lineConsole(Lines lines);

// One live line on the terminal at fd, redrawn at most ten times a second: what is done of
// the total, the percentage, the rate and the time left. Failure lines and warnings are
// written above it, and the line is cleared before any line of its own.
std::unique_ptr<Console> terminalConsole(int fd);
