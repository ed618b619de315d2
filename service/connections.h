#pragma once
// The service's sockets: the listening socket, a thread for each connection up to a limit,
// and the stream each request is read from. httplib parses and routes the requests; this side
// decides how many connections are served at once (a connection beyond them waits in the
// kernel's backlog, never in a queue of ours), how many bytes and how long a request may take
// before and after its handler has looked at it, and that a drain closes idle connections at
// once. Its own accept loop, rather than httplib's, is what lets it close a connection whose
// body was refused unread: httplib would read that body as the next request.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/failure.h"

using Clock = std::chrono::steady_clock;

// Where a service listens.
struct Address {
  std::string host;
  int port = 0;
};
// "HOST:PORT", "[IPv6]:PORT", ":PORT" or "PORT" (on 127.0.0.1); nothing when it is none of
// these or the port is not 0 to 65535.
std::optional<Address> addressFrom(const std::string& text);

// A connection's bytes, read through a buffer of its own, within the budget and the deadline
// of the request being read.
class SocketStream : public httplib::Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  // From now on at most budget more bytes are read, each by deadline.
  void limit(std::size_t budget, Clock::time_point deadline);
  // Why the last read failed: the budget was spent, or the deadline passed.
  bool overBudget() const { return overBudget_; }
  bool timedOut() const { return timedOut_; }
  // Whether bytes of the next request have arrived with the last one's.
  bool buffered() const { return begin_ < end_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  char buffer_[16384];
  std::size_t begin_ = 0, end_ = 0;  // the bytes received and not yet read
  std::size_t budget_ = 0;
  Clock::time_point deadline_{};
  bool overBudget_ = false, timedOut_ = false;
};

// What follows a request: another on the same connection, or the end of it. A connection whose
// request body may be left unread is closed lingering: its sender gets to read the answer
// before a reset could destroy it.
enum class Next { another, close, closeUnread };

class Connections {
 public:
  struct Limits {
    int connections;                 // served at once
    std::size_t headerBytes;         // a request's line and headers, at most
    std::chrono::milliseconds idle;  // how long a connection may wait for its next request
    std::chrono::milliseconds headers;  // from a request's first byte to the end of its headers
  };
  // Answers one request read from the stream; last: the connection ends after it.
  using Exchange = std::function<Next(SocketStream& stream, bool last)>;

  Connections(Limits limits, Exchange exchange);
  // Stops as stop() does and waits for every connection to end.
  ~Connections();

  struct Bound {
    int port;
    bool loopback;      // only this machine can reach it
    std::string where;  // "127.0.0.1:8080", "[::1]:8080"
  };
  // Binds the address and starts taking connections on threads of its own.
  Result<Bound> listen(const Address& address);
  // Takes no new connection and closes the idle ones; those in a request close after it.
  void stop();
  // Whether every connection has ended by the deadline.
  bool ended(Clock::time_point deadline);

 private:
  void accept();
  void serve();
  void serve(int fd);
  // Waits for the connection's next request to begin: false when it did not within wait, the
  // peer closed, or stop() came first.
  bool requestBegins(int fd, std::chrono::milliseconds wait) const;

  const Limits limits_;
  const Exchange exchange_;
  int listening_ = -1;
  int stopFd_ = -1;  // readable from stop() on: wakes every poll
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> accepted_;
  int busy_ = 0;  // connections accepted and not yet closed
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};
