#pragma once
// What the tool says of itself when asked: --help and --version, on standard output.
#include <string>

// Every mode's usage and every option with its default.
std::string helpText();

// The tool's version, then what it runs on: the neural runtime, the models, and the libraries
// for pictures and video. A piece that is missing says so on its line.
std::string versionText();
