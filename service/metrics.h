#pragma once
// What the service counts for /metrics, in the Prometheus text format: requests answered by
// status, how long cut-out requests took (a histogram), and the pixels written. The gauges
// (jobs waiting, requests in flight, readiness) are read at each scrape from whoever holds
// them.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class Metrics {
 public:
  // One request answered with this status; a cut-out request's time goes into the histogram.
  void answered(int status, bool cutout, double seconds);
  // A picture written.
  void wrote(std::int64_t pixels);

  struct Gauges {
    std::int64_t waiting = 0, inFlight = 0;
    bool ready = false;
  };
  std::string text(const Gauges& gauges) const;

 private:
  // Upper bounds in seconds: a person-mode picture takes tens of milliseconds, a large picture
  // in the default mode seconds, and the default time limit is a minute.
  static constexpr std::array<double, 11> kBounds{0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

  mutable std::mutex mutex_;
  std::map<int, std::uint64_t> byStatus_;
  std::array<std::uint64_t, kBounds.size()> buckets_{};  // each counts the times up to its bound
  std::uint64_t count_ = 0;
  double sum_ = 0;
  std::uint64_t pixels_ = 0;
};
