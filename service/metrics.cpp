/*
 * Counters shared by request threads under one mutex: answered() and wrote() add to them, and
 * text() renders them, together with the gauges passed in, for each scrape.
 */
#include "service/metrics.h"

#include <charconv>

namespace {

// Numbers as the text format reads them, whatever the process's locale.
std::string number(double value) {
  char text[32];
  // to_chars gives the shortest text that reads back the same double, with no locale involved:
  // 0.025 becomes "0.025" and 1 becomes "1".
  return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void Metrics::answered(int status, bool cutout, double seconds) {
  std::lock_guard lock(mutex_);
  ++byStatus_[status];
  // Every status is counted; only cut-out times go into the histogram.
  if (!cutout) return;
  // The buckets are cumulative. A time of 0.3 s adds 1 to the buckets from 0.5 to 60 and to none
  // below. Times over 60 s appear only in count_, which is the +Inf bucket.
  for (std::size_t i = 0; i < kBounds.size(); ++i) buckets_[i] += seconds <= kBounds[i];
  ++count_;
  sum_ += seconds;
}

void Metrics::wrote(std::int64_t pixels) {
  std::lock_guard lock(mutex_);
  pixels_ += std::uint64_t(pixels);
}

std::string Metrics::text(const Gauges& gauges) const {
  std::lock_guard lock(mutex_);
  std::string out;
  header(out, "quelm_matte_requests_total", "counter", "Requests answered, by HTTP status.");
  // std::map keeps the statuses in ascending order, so scrapes list them stably.
  for (const auto& [status, count] : byStatus_)
    out += "quelm_matte_requests_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
  header(out, "quelm_matte_cutout_seconds", "histogram", "Time from a cut-out request's headers to its answer.");
  for (std::size_t i = 0; i < kBounds.size(); ++i)
    out += "quelm_matte_cutout_seconds_bucket{le=\"" + number(kBounds[i]) + "\"} " + std::to_string(buckets_[i]) + "\n";
  // The +Inf bucket must equal the total count, so count_ serves as both.
  out += "quelm_matte_cutout_seconds_bucket{le=\"+Inf\"} " + std::to_string(count_) + "\n";
  out += "quelm_matte_cutout_seconds_sum " + number(sum_) + "\n";
  out += "quelm_matte_cutout_seconds_count " + std::to_string(count_) + "\n";
  header(out, "quelm_matte_queue_depth", "gauge", "Cut-out jobs waiting for a worker.");
  out += "quelm_matte_queue_depth " + std::to_string(gauges.waiting) + "\n";
  header(out, "quelm_matte_requests_in_flight", "gauge", "Cut-out requests held: reading their body, waiting or worked on.");
  out += "quelm_matte_requests_in_flight " + std::to_string(gauges.inFlight) + "\n";
  header(out, "quelm_matte_pixels_total", "counter", "Pixels of the pictures written.");
  out += "quelm_matte_pixels_total " + std::to_string(pixels_) + "\n";
  header(out, "quelm_matte_ready", "gauge", "1 while cut-outs are taken: the networks are loaded and no drain has begun.");
  out += std::string("quelm_matte_ready ") + (gauges.ready ? "1" : "0") + "\n";
  return out;
}
