#pragma once
// What a service is started with besides the matting's defaults: where it listens, who may
// call it, and the limits that keep it answering under any load. A plain value, read from the
// command line by cli/ like the matting's Settings.
#include <cstdint>
#include <string>

struct ServiceOptions {
  // "HOST:PORT", ":PORT" or "PORT" (on 127.0.0.1), "[v6 address]:PORT"; port 0 takes a free one.
  std::string address{};
  // A file whose first line is the token every request but health, readiness and the page
  // must bear; empty: QUELM_TOKEN in the environment, or no token.
  std::string tokenFile{};
  // The most bytes a request's body may have.
  std::int64_t maxBytes = std::int64_t{64} << 20;
  // The most pixels of a picture sent and of the size written: a few requests at once fit in
  // memory at this size, where the command line's own limit would let one take gigabytes.
  std::int64_t maxPixels = 40'000'000;
  // Cut-out requests held at once, from their body's first byte to their answer; below 1,
  // four per core.
  std::int64_t queue = 0;
  // Once SIGTERM or SIGINT arrives, how long the requests in flight may take to finish.
  double drainSeconds = 30;
  // The longest a cut-out request may take, from its headers to its answer.
  double requestSeconds = 60;
};
