/*
 * Binds a listening socket and serves its connections on a fixed pool of threads. One acceptor
 * thread takes a connection only while fewer than limits_.connections are busy and pushes its
 * descriptor onto accepted_; each serving thread pops one, answers requests on it through
 * exchange_ until told to stop, closes it and decrements busy_. accepted_, busy_ and stopping_ are
 * shared under mutex_, and every change is signalled on changed_. stop() also writes stopFd_, so
 * any poll waiting on it wakes. SocketStream gives httplib the bytes of one request at a time,
 * within the byte budget and deadline that limit() sets.
 */
#include "service/connections.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

using std::chrono::milliseconds;

// The longest a single read or write waits for the peer to make progress.
constexpr milliseconds kProgress{5000};
// How long a closing connection keeps reading what its peer still sends, so that the peer
// reads the answer instead of a reset.
constexpr milliseconds kLinger{2000};

// Clamped to 0..kProgress. A deadline 12 s away gives 5000, so a wait gives up after 5 s without
// progress. A past deadline gives 0, which makes poll return at once.
int millisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<milliseconds>(when - Clock::now()).count();
  return int(std::clamp<std::int64_t>(left, 0, kProgress.count()));
}

// Waits for fd to be ready for events, at most ms milliseconds: whether it is.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A hangup or error sets revents too, so this also reports ready for a closed peer; the recv
    // that follows then returns 0 or fails.
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A socket address as text and port.
void describe(const sockaddr_storage& address, std::string& ip, int& port) {
  // Starts empty, so an address of any other family leaves ip empty and port untouched.
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    port = ntohs(in6.sin6_port);
  }
  ip = text;
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  // Covers ::1, or an IPv4-mapped ::ffff:127.x.y.z, whose fourth-to-last byte is the first byte of
  // the IPv4 part.
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// Whatever the peer still sends is read and dropped until it closes or kLinger has passed;
// then the socket is closed.
void closeLingering(int fd) {
  // SHUT_WR lets the peer see the answer end. Draining what it still sends keeps close() from
  // meeting unread data, which would make the kernel send a reset.
  shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + kLinger;
  char sink[16384];
  // Stops when nothing arrives before until, when the peer closes (recv returns 0), or when recv
  // fails.
  while (ready(fd, POLLIN, millisecondsUntil(until)) && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
}

}  // namespace

std::optional<Address> addressFrom(const std::string& text) {
  // Bare "8080" keeps the whole text as the port. For ":8080" the colon is at 0, so the host stays
  // 127.0.0.1. An unbracketed "::1:80" splits at its first colon, leaving port ":1:80", which
  // from_chars refuses.
  std::string host = "127.0.0.1", port = text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1), port = text.substr(close + 2);
  } else if (const auto colon = text.find(':'); colon != std::string::npos) {
    if (colon > 0) host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int number = -1;
  // The whole port must be consumed: "80x" stops at x and is refused. "-1" parses but fails the
  // range check.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || port.empty() || error != std::errc{} || end != port.data() + port.size() || number < 0 ||
      number > 65535)
    return std::nullopt;
  return Address{host, number};
}

void SocketStream::limit(std::size_t budget, Clock::time_point deadline) {
  budget_ = budget, deadline_ = deadline;
  // Cleared here so the flags describe only reads made under this limit.
  overBudget_ = timedOut_ = false;
}

bool SocketStream::is_readable() const { return begin_ < end_ || ready(fd_, POLLIN, millisecondsUntil(deadline_)); }

bool SocketStream::is_writable() const { return ready(fd_, POLLOUT, int(kProgress.count())); }

ssize_t SocketStream::read(char* ptr, std::size_t size) {
  // Checked before the buffer, so a spent budget refuses even bytes already received.
  if (budget_ == 0) {
    overBudget_ = true;
    return -1;
  }
  if (begin_ == end_) {
    // A wait may end after kProgress without data while the deadline is still ahead. timedOut_ is
    // then false, and the read simply fails.
    if (Clock::now() >= deadline_ || !ready(fd_, POLLIN, millisecondsUntil(deadline_))) {
      timedOut_ = Clock::now() >= deadline_;
      return -1;
    }
    ssize_t n;
    do n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    while (n < 0 && errno == EINTR);
    // 0 means the peer closed and a negative count means an error; both are passed on as they are.
    if (n <= 0) return n;
    begin_ = 0, end_ = std::size_t(n);
  }
  // With size 4096, 10000 bytes buffered and a budget of 100, 100 bytes are copied, the budget
  // drops to 0, and the next read fails with overBudget_.
  const std::size_t count = std::min({size, end_ - begin_, budget_});
  std::memcpy(ptr, buffer_ + begin_, count);
  begin_ += count, budget_ -= count;
  return ssize_t(count);
}

// Written whole or not at all: httplib writes its status line and headers in one call and
// takes a short count for a failure.
ssize_t SocketStream::write(const char* ptr, std::size_t size) {
  // Each chunk may wait up to kProgress to become writable. Partial sends continue from done.
  for (std::size_t done = 0; done < size;) {
    if (!is_writable()) return -1;
    ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return -1;
    done += std::size_t(n);
  }
  return ssize_t(size);
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // When the call fails, ip and port are left as the caller passed them.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) describe(address, ip, port);
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) describe(address, ip, port);
}

// The eventfd starts at 0. Nothing ever reads it, so once stop() has written to it, it stays
// readable and every later poll on it returns at once.
Connections::Connections(Limits limits, Exchange exchange)
    : limits_(limits), exchange_(std::move(exchange)), stopFd_(eventfd(0, EFD_CLOEXEC)) {}

Connections::~Connections() {
  // stop() runs first so that the acceptor and the serving threads wake and can be joined. The
  // acceptor closes listening_ itself and resets it to -1.
  stop();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& thread : threads_) thread.join();
  if (listening_ >= 0) close(listening_);
  close(stopFd_);
}

Result<Connections::Bound> Connections::listen(const Address& address) {
  const std::string where = address.host + ":" + std::to_string(address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int error = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found))
    return Failure{Failure::Kind::input, "cannot serve on " + where + ": " + gai_strerror(error)};
  std::string why = "no address";
  // Tries each resolved address until one both binds and listens; why keeps the last error.
  for (addrinfo* a = found; a && listening_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    int on = 1;
    // SO_REUSEADDR lets a restarted service bind a port whose old connections linger in TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd >= 0 && ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) listening_ = fd;
    else {
      why = std::strerror(errno);
      if (fd >= 0) close(fd);
    }
  }
  freeaddrinfo(found);
  if (listening_ < 0) return Failure{Failure::Kind::other, "cannot serve on " + where + ": " + why};

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Reads back the port actually bound, which is what port 0 needs.
  getsockname(listening_, reinterpret_cast<sockaddr*>(&bound), &length);
  Bound result{.port = 0, .loopback = isLoopback(bound), .where = {}};
  std::string ip;
  describe(bound, ip, result.port);
  // IPv6 is bracketed, the form addressFrom reads back.
  result.where = (bound.ss_family == AF_INET6 ? "[" + ip + "]" : ip) + ":" + std::to_string(result.port);

  // The threads start only once a socket is listening.
  for (int i = 0; i < limits_.connections; ++i) threads_.emplace_back([this] { serve(); });
  acceptor_ = std::thread([this] { accept(); });
  return result;
}

void Connections::stop() {
  {
    // Only the first call acts; later ones return here.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
  changed_.notify_all();
}

bool Connections::ended(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // True once stopping has begun and no connection is busy or queued; false when the deadline
  // comes first.
  return changed_.wait_until(lock, deadline, [&] { return stopping_ && busy_ == 0 && accepted_.empty(); });
}

// A connection is taken only when a thread is free for it: beyond that, connections wait in
// the kernel's backlog, and memory does not grow with them.
void Connections::accept() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Blocks while every serving thread has a connection, so surplus connections stay in the
      // kernel's backlog.
      changed_.wait(lock, [&] { return stopping_ || busy_ < limits_.connections; });
      if (stopping_) break;
    }
    pollfd waits[2] = {{listening_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // A stop wakes this poll; the loop then finds stopping_ under the lock and leaves.
    if (poll(waits, 2, -1) < 0 || waits[1].revents) continue;
    int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the connection stays in the backlog until one is closed.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    int on = 1;
    // Turns off Nagle batching so small answers are sent without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard lock(mutex_);
      accepted_.push_back(fd);
      // Raised together with the push so that the wait above sees the slot as taken at once.
      ++busy_;
    }
    changed_.notify_all();
  }
  // Connections still in the backlog are reset: the balancer in front sends them elsewhere.
  close(listening_);
  listening_ = -1;
}

void Connections::serve() {
  for (;;) {
    int fd;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !accepted_.empty(); });
      // After a stop, queued connections are still served; a thread returns only once the queue is
      // empty.
      if (accepted_.empty()) return;
      fd = accepted_.back();
      accepted_.pop_back();
    }
    serve(fd);
    {
      std::lock_guard lock(mutex_);
      // Wakes the acceptor, which now has a free slot, and any caller waiting in ended().
      --busy_;
    }
    changed_.notify_all();
  }
}

void Connections::serve(int fd) {
  SocketStream stream(fd);
  Next next = Next::close;
  for (bool first = true;; first = false) {
    // The first request gets limits_.headers to arrive, later ones limits_.idle. Bytes already
    // buffered mean a pipelined request has begun, so there is no wait.
    if (!stream.buffered() && !requestBegins(fd, first ? limits_.headers : limits_.idle)) break;
    stream.limit(limits_.headerBytes, Clock::now() + limits_.headers);
    bool last;
    {
      std::lock_guard lock(mutex_);
      // Read once per request: a stop during the exchange affects only the next request.
      last = stopping_;
    }
    next = exchange_(stream, last);
    if (next != Next::another || last) break;
  }
  // Otherwise both directions are shut down before closing.
  if (next == Next::closeUnread) return closeLingering(fd);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

bool Connections::requestBegins(int fd, std::chrono::milliseconds wait) const {
  pollfd waits[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int n = poll(waits, 2, int(wait.count()));
    if (n < 0 && errno == EINTR) continue;
    // What has arrived is answered even once stopping: the request is already on its way.
    if (n <= 0 || !(waits[0].revents & POLLIN)) return false;
    char byte;
    // MSG_PEEK leaves the byte for SocketStream to read. A result of 0 means the peer closed.
    return ::recv(fd, &byte, 1, MSG_PEEK) > 0;
  }
}
