#include "service/workers.h"

#include <algorithm>

std::optional<Admission::Slot> Admission::take() {
  for (std::int64_t held = held_.load(); held < limit_;)
    if (held_.compare_exchange_weak(held, held + 1)) return Slot(&held_);
  return std::nullopt;
}

struct Workers::Ticket {
  Ticket(CutoutJob job, Admission::Slot slot) : job(std::move(job)), slot(std::move(slot)) {}

  CutoutJob job;
  Admission::Slot slot;
  std::optional<Result<PictureDone>> outcome{};
};

Workers::Workers(int threads, JobRunner run) : run_(std::move(run)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::shared_ptr<Workers::Ticket> Workers::submit(CutoutJob job, Admission::Slot slot) {
  auto ticket = std::make_shared<Ticket>(std::move(job), std::move(slot));
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(ticket);
  }
  wake_.notify_one();
  return ticket;
}

std::optional<Result<PictureDone>> Workers::outcome(const std::shared_ptr<Ticket>& ticket, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (ended_.wait_until(lock, deadline, [&] { return ticket->outcome.has_value(); }))
    return std::move(ticket->outcome);
  std::erase(waiting_, ticket);
  return std::nullopt;
}

std::size_t Workers::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void Workers::work() {
  for (;;) {
    std::shared_ptr<Ticket> ticket;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      ticket = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // runPicture hands every failure back as a value; a stand-in that throws is its own fault.
    Result<PictureDone> done = run_(ticket->job.pictureJob());
    // The picture's bytes go now: a ticket abandoned by its request may live on a while.
    ticket->job = {};
    {
      // Let go of the ticket before its outcome can be seen: once the request has its answer,
      // nothing here holds its slot any more.
      std::lock_guard lock(mutex_);
      ticket->outcome = std::move(done);
      ticket.reset();
    }
    ended_.notify_all();
  }
}
