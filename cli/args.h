#pragma once
// The options record: every setting the tool takes comes from its command line, read once at
// start-up into one plain value that the rest of the run only reads.
#include <map>
#include <string>

#include "matte/settings.h"
#include "service/options.h"

struct Args {
  std::string input{}, image{}, out{};  // {}: designated initializers may leave them out
  double ss = 0, t = 0;
  // Every picture at the top level of imageDir, each written into outDir.
  std::string imageDir{}, outDir{};
  // What the job asks of the matting: size, mask, colours, smoothing, what is written.
  Settings settings{};
  // --serve and its limits: a service answering over HTTP instead of one job.
  ServiceOptions service{};
  // Where a JSON report of the run is written (--report); empty for none.
  std::string report{};
  // --help (or -h) and --version, given where a key stands.
  bool help = false, version = false;
  // The options added since the first ones do not fall back on a value they cannot use: each
  // such option's line, for the driver to refuse the run with ("--fit takes ..."). A later
  // usable value of the same option takes its line back.
  std::map<std::string, std::string> unusable{};
};

// Reads argv[1 .. argc) as key-value pairs that alternate by position alone. It never fails
// and writes nothing: whether the options make sense together is the driver's call, so an
// unknown key is dropped with its value, an unreadable value gives the field its default,
// and a key given last gets the empty value.
Args parse(int argc, const char* const* argv);

// The one record, stored by the driver at start-up and unchanged after. Only the command
// line's driver reads it: it hands each mode the part that mode needs.
extern Args args;
