// Serving as the command line asks: the token and the defaults read, the address bound, the
// networks loaded, and SIGTERM or SIGINT turned into a drain.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "imaging/parallel.h"
#include "matte/matte.h"
#include "media/pictures.h"
#include "service/service.h"

namespace {

// The first line of the token file, or QUELM_TOKEN; empty for none.
Result<std::string> tokenFor(const ServiceOptions& options) {
  if (options.tokenFile.empty()) {
    const char* variable = std::getenv("QUELM_TOKEN");
    return std::string(variable ? variable : "");
  }
  std::ifstream file(options.tokenFile);
  std::string token;
  if (!file || (!std::getline(file, token) && !file.eof()))
    return Failure{Failure::Kind::input, "cannot read " + options.tokenFile};
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
  if (token.empty()) return Failure{Failure::Kind::input, "the token file " + options.tokenFile + " holds no token"};
  return token;
}

// The command line's settings as every request's starting point. A background file is read
// once, here: a request never names a file.
Result<RequestDefaults> defaultsFor(const Settings& settings) {
  RequestDefaults defaults{.settings = settings};
  if (settings.background.empty() || backgroundColour(settings.background)) return defaults;
  std::ifstream file(settings.background, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(file), {});
  if (!file || !imaging::pictureSize(bytes)) return Failure{Failure::Kind::input, "cannot read " + settings.background};
  defaults.settings.background.clear();
  defaults.backgroundPicture = std::make_shared<const std::string>(std::move(bytes));
  return defaults;
}

// Both networks, so that no request pays for loading one.
std::optional<Failure> loadNetworks(const Settings& settings) {
  return attempted("cannot load the networks: ", [&] {
    for (const char* mode : {"person", "subject"}) {
      Settings route = settings;
      route.mode = mode;
      prepareMask(route);
    }
  });
}

// SIGTERM and SIGINT write a byte here; the serving thread waits for it. A pipe, because a
// signal handler may do little else.
int stopPipe[2] = {-1, -1};

extern "C" void onStopSignal(int) {
  const char byte = 0;
  [[maybe_unused]] auto written = ::write(stopPipe[1], &byte, 1);
}

// Installs the handlers for the life of the service and puts the previous ones back after.
class StopSignals {
 public:
  StopSignals() {
    if (pipe2(stopPipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, &previousTerm_);
    sigaction(SIGINT, &action, &previousInt_);
  }
  ~StopSignals() {
    sigaction(SIGTERM, &previousTerm_, nullptr);
    sigaction(SIGINT, &previousInt_, nullptr);
    close(stopPipe[0]), close(stopPipe[1]);
  }
  void wait() const {
    char byte;
    while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  struct sigaction previousTerm_ {}, previousInt_ {};
};

// glibc gives each new thread that allocates its own heap, up to eight per core, and keeps what
// each heap once held. Requests pass through many connection and engine threads, so a long-lived
// service climbed for a few hundred requests (here its peak went from 671 MB after 50 to 815 MB)
// before it settled; with as many heaps as cores it settles at once, and lower (722, then 750 MB).
void boundHeaps() {
  mallopt(M_ARENA_MAX, std::max(2, imaging::coreCount()));
}

}  // namespace

int serve(const ServiceOptions& options, const Settings& settings, const Log& log) {
  auto address = addressFrom(options.address);
  if (!address) {
    log("cannot serve on " + options.address + ": give HOST:PORT, :PORT or PORT");
    return 1;
  }
  auto token = tokenFor(options);
  if (!token) return log(token.failure().line), 1;
  auto defaults = defaultsFor(settings);
  if (!defaults) return log(defaults.failure().line), 1;

  boundHeaps();
  const StopSignals signals;
  auto service = std::make_unique<Service>(ServiceSetup{.options = options, .defaults = *defaults, .token = *token, .log = log});
  auto bound = service->listen(*address);
  if (!bound) return log(bound.failure().line), 1;
  if (!bound->loopback && token->empty())
    log("warning: serving on " + bound->where + " without a token: anyone who can reach it can use it");
  if (auto failure = loadNetworks(settings)) return log(failure->line), 1;
  service->ready();
  log("listening on http://" + bound->where);

  signals.wait();
  // Readiness is false before the line says so: whoever reads it may rely on that.
  service->drain();
  log("stopping: finishing the requests in flight");
  const double drainSeconds = std::min(options.drainSeconds, 86400.0 * 7);
  if (service->drained(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(drainSeconds)))) {
    log("stopped");
    return 0;
  }
  log("stopped with requests still in flight after " + std::to_string(std::lround(drainSeconds)) + " s");
  // Their threads still use the service: it is left to the process's end.
  service.release();
  return 1;
}
