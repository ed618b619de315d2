/*
 * Two ways of showing a run's progress and lines, each a Console built by a factory that returns
 * it owned. The line console passes each message to the Lines callback and only thins frame
 * progress. The terminal console keeps one progress line on its descriptor, redrawn in place at
 * most every 100 ms unless forced. It erases that line before any line of its own and on
 * destruction, so messages never land in the middle of it.
 */
#include "cli/console.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/diagnostics.h"

namespace {

class LineConsole : public Console {
 public:
  explicit LineConsole(Lines lines) : lines_(std::move(lines)) {}

  void framesDone(std::int64_t n, std::int64_t total) override {
    // Frame progress is thinned to multiples of 15 plus the last frame: with a total of 40, lines
    // appear at 15, 30 and 40.
    if (n % 15 == 0 || n == total) lines_("frame " + std::to_string(n) + "/" + std::to_string(total));
  }
  void pictureDone(std::size_t number, std::size_t total, const PictureReport& picture) override {
    lines_(std::to_string(number) + "/" + std::to_string(total) + " " + picture.name);
    if (picture.failure) lines_(*picture.failure);
  }
  void warning(const std::string& text) override { lines_(text); }
  void line(const std::string& text) override { lines_(text); }

 private:
  Lines lines_;
};

// "1:05", "12:00:09".
std::string clock(double seconds) {
  // Negative times read as zero and fractions round to the nearest second: 65.4 gives "1:05" and
  // 3725 gives "1:02:05".
  const auto s = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[64];
  if (s >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

class TerminalConsole : public Console {
 public:
  explicit TerminalConsole(int fd) : fd_(fd), start_(Clock::now()) {}
  // Erasing on destruction leaves a clean row for whatever is written next, since the live line
  // has no newline of its own.
  ~TerminalConsole() override { clear(); }

  void framesDone(std::int64_t n, std::int64_t total) override { show("frames", n, total, "", n == total); }
  void pictureDone(std::size_t number, std::size_t total, const PictureReport& picture) override {
    if (picture.failure) line(*picture.failure);
    // Forcing the last picture and any failed one keeps the throttle from swallowing the final
    // count or the name shown beside a failure.
    show("pictures", std::int64_t(number), std::int64_t(total), picture.name, number == total || picture.failure);
  }
  void warning(const std::string& text) override { line(text); }
  // Written where the live line stood; the live line comes back with the next progress.
  void line(const std::string& text) override {
    clear();
    send(oneLine(text) + "\n");
  }

 private:
  using Clock = std::chrono::steady_clock;

  // "frames 45/60 75% 29.8/s 0:01 left"; beyond an expected total, or without one, the count
  // and the rate alone. Drawn at once when forced, else at most every tenth of a second.
  void show(const char* what, std::int64_t done, std::int64_t total, const std::string& name, bool force) {
    const auto now = Clock::now();
    if (!force && now - shown_ < std::chrono::milliseconds(100)) return;
    shown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // With a total of 60 and 45 done after 1.5 seconds, the rate is 30/s and 75% is done; 15 left
    // at 30/s is 0.5 s, which clock() rounds to "0:01".
    const double rate = seconds > 0 ? double(done) / seconds : 0;
    char text[160];
    if (total > 0 && done <= total)
      std::snprintf(text, sizeof text, "%s %lld/%lld %d%% %.1f/s %s left", what, (long long)done, (long long)total,
                    int(100 * done / total), rate, rate > 0 ? clock(double(total - done) / rate).c_str() : "?");
    else
      std::snprintf(text, sizeof text, "%s %lld %.1f/s", what, (long long)done, rate);
    // A carriage return, then erase to the end of the line, so a shorter redraw leaves nothing of
    // a longer one behind.
    std::string live = "\r\x1b[K";
    live.append(text);
    if (!name.empty()) live.append(" ").append(oneLine(name));
    send(live);
    drawn_ = true;
  }
  void clear() {
    if (drawn_) send("\r\x1b[K");
    drawn_ = false;
  }
  void send(const std::string& bytes) const {
    // Partial writes are resumed; an error or a zero-byte write drops the rest of the text
    // quietly.
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += std::size_t(n);
    }
  }

  int fd_;
  // start_ is fixed at construction so the rate covers the whole run; shown_ is the time of the
  // last draw, for the throttle.
  Clock::time_point start_, shown_{};
  bool drawn_ = false;  // the live line is on the terminal
};

}  // namespace

std::unique_ptr<Console> lineConsole(Lines lines) { return std::make_unique<LineConsole>(std::move(lines)); }

std::unique_ptr<Console> terminalConsole(int fd) { return std::make_unique<TerminalConsole>(fd); }
