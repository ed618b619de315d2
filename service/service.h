#pragma once
// The cut-out service over HTTP: pictures sent to POST /v1/cutout are cut out by workers that
// share the loaded networks, each answered with the bytes the command line writes for the same
// picture and options; health, readiness and metrics for whoever runs it; a bounded queue and
// a graceful drain. It never ends the process: serve() hands back the exit status.
#include <functional>
#include <memory>
#include <string>

#include "matte/settings.h"
#include "media/modes.h"
#include "service/connections.h"
#include "service/options.h"
#include "service/request.h"
#include "service/workers.h"

// Where the service's lines go (its access lines, its start and its end), one at a time.
using Log = std::function<void(const std::string& line)>;

struct ServiceSetup {
  ServiceOptions options{};
  // Its maxPixels is the options' own.
  RequestDefaults defaults{};
  // What every request but health, readiness and the page must bear; empty, none is asked for.
  std::string token{};
  // How many jobs run at once; below 1, one per core.
  int workers = 0;
  JobRunner run = runPicture;
  // Where the access lines go, one per request.
  Log log = [](const std::string&) {};
};

class Service {
 public:
  explicit Service(ServiceSetup setup);
  // Stops taking connections and waits for those in flight.
  ~Service();

  // Takes connections on the address from now on, on threads of its own. Health is answered at
  // once; cut-outs are refused (503) until ready().
  Result<Connections::Bound> listen(const Address& address);
  // The networks are loaded: cut-outs are taken from now on.
  void ready();
  // Readiness turns false and new cut-outs are refused (503); the requests in flight go on.
  void drain();
  // Waits for the cut-out requests in flight to be answered, then takes no more connections
  // and closes the idle ones: whether all that was done by the deadline. Until then whoever
  // connects is still answered, so that a probe or a client in the balancer's way learns that
  // this replica is going, rather than meeting a closed port.
  bool drained(Clock::time_point deadline);

  // The bytes answered to whole HTTP requests sent back to back, handled as on a connection:
  // for whoever has no socket (the fuzz target).
  std::string answer(const std::string& request);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Serves as the options ask until SIGTERM or SIGINT, then drains: 0 once every request in
// flight was answered within the drain's time, 1 when some were not or the service could not
// start (its line logged). The other options of the command line (settings) are each request's
// defaults.
int serve(const ServiceOptions& options, const Settings& settings, const Log& log);
