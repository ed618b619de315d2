#pragma once
// How a job fails: one line that tells a person what went wrong, and the kind of failure, for
// whoever turns it into a status (an exit status, an HTTP status). Inside a mode a failure is
// thrown where it is met; the mode's entry hands it back as a value, together with whatever
// else was thrown on the way (memory, a network's run, a render's worker), so that no job
// ends the process or leaks past its caller.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

struct Failure {
  enum class Kind {
    input,      // the picture, the video or an option's value cannot be read or used
    tooLarge,   // the output would be larger than the tool works on
    noSubject,  // the segmentation found nothing to cut out
    other,      // the output cannot be written, the set-up is broken, memory ran out...
  };
  Kind kind = Kind::other;
  std::string line;
};

// A value, or the failure that stood in its way.
template <class T>
class Result {
 public:
  Result(T value) : held_(std::move(value)) {}
  Result(Failure failure) : held_(std::move(failure)) {}

  explicit operator bool() const { return held_.index() == 0; }
  T& operator*() { return std::get<T>(held_); }
  const T& operator*() const { return std::get<T>(held_); }
  const T* operator->() const { return &std::get<T>(held_); }
  const Failure& failure() const { return std::get<Failure>(held_); }

 private:
  std::variant<T, Failure> held_;
};

// Call only from a catch (...) block: the exception in flight as a failure. A Failure is
// itself; a broken set-up of the segmentation is told in its own words; anything else is head
// followed by the reason: the exception's text up to its first line feed, "out of memory" for
// an allocation failure, "unknown error" for what is no std::exception.
Failure caughtFailure(const std::string& head);

// work() as a result: its value, or what it threw as caughtFailure(head) has it. Work that
// gives no value gives nothing or its failure.
template <class Work>
auto attempted(const std::string& head, Work&& work) {
  using Value = decltype(work());
  if constexpr (std::is_void_v<Value>) {
    try {
      work();
      return std::optional<Failure>();
    } catch (...) {
      return std::optional<Failure>(caughtFailure(head));
    }
  } else {
    try {
      return Result<Value>(work());
    } catch (...) {
      return Result<Value>(caughtFailure(head));
    }
  }
}
