#pragma once
// The command line: grammar, parsed record and dispatch.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mw_core/error.hpp"

namespace marrowfen::cli {

// "mrwn" when started under that file name, else "marrowfen".
std::string command_name(const char* argv0);

// Parses and runs one command; returns the process exit status.
int run(int argc, char** argv);

}  // namespace marrowfen::cli
