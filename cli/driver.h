#pragma once
// The program's top-level flow: options, then help, the version, one of the three modes or a
// usage line. The one place that writes a job's failure line and chooses the exit status.
#include "cli/args.h"
#include "cli/console.h"

// Where the options lead: a service (--serve) before anything else, then a still image, then a
// folder of pictures; video needs a path and a positive duration; anything else is told how to
// call the tool.
enum class Dispatch { serve, stillImage, stillImageUsage, folder, folderUsage, video, videoUsage };
Dispatch dispatch(const Args& options);

// Runs what the options ask for, its progress and its lines (the last one: success, failure
// or usage) going to the console, help and the version to standard output, and returns the
// exit status: 0 after success, 1 after a failure or a usage line, or when a picture of a
// folder failed. A service runs until a signal has drained it.
int runJob(const Args& options, Console& console);

// Reads the options into args and runs their job, with its lines on standard error (one live
// line for progress when that is a terminal), then ends the process with the job's status.
[[noreturn]] void drive(int argc, const char* const* argv);
