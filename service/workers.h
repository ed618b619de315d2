#pragma once
// The service's jobs and who runs them. Admission holds the count of cut-out requests in the
// service at once, so that a request beyond it is refused before its body is read; the workers
// are a few threads that each run one job at a time, in the order they came, so that decoding,
// the network and encoding of different requests overlap without more jobs at once than keep
// the cores busy.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "media/failure.h"
#include "media/modes.h"
#include "service/request.h"

using Clock = std::chrono::steady_clock;

// Room for one request, from the first byte of its body to the end of its job; it is given
// back when the last of those who hold it lets go of it.
class Admission {
 public:
  class Slot {
   public:
    explicit Slot(std::atomic<std::int64_t>* held) : held_(held) {}
    Slot(Slot&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (held_) held_->fetch_sub(1);
    }

   private:
    std::atomic<std::int64_t>* held_;
  };

  explicit Admission(std::int64_t limit) : limit_(limit) {}
  // A slot, or nothing when limit of them are held.
  std::optional<Slot> take();
  bool full() const { return held_.load() >= limit_; }
  std::int64_t held() const { return held_.load(); }
  std::int64_t limit() const { return limit_; }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> held_{0};
};

// How a job is done: runPicture, or a stand-in where no network is wanted.
using JobRunner = std::function<Result<PictureDone>(const PictureJob&)>;

class Workers {
 public:
  struct Ticket;

  Workers(int threads, JobRunner run);
  // Jobs that have not started are dropped; the threads end once their current job has.
  ~Workers();

  // Hands the job over with the slot that admitted it; the slot is given back once the job
  // has ended, even when nobody waits for it any more.
  std::shared_ptr<Ticket> submit(CutoutJob job, Admission::Slot slot);
  // The job's outcome once it has ended, or nothing when the deadline comes first: the job is
  // then withdrawn if it has not started, else left to finish unheard.
  std::optional<Result<PictureDone>> outcome(const std::shared_ptr<Ticket>& ticket, Clock::time_point deadline);

  // Jobs waiting for a thread.
  std::size_t waiting() const;

 private:
  void work();

  const JobRunner run_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, ended_;
  std::deque<std::shared_ptr<Ticket>> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
