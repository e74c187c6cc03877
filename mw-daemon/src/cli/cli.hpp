#pragma once
// The command line's entry: grammar, parsed record and dispatch.
#include <string>
#include <variant>

#include "cli/parsed_command.hpp"
#include "commands/run_command.hpp"

namespace marrowfen::cli {

// "mrwn" when started under that file name, else "marrowfen".
std::string command_name(const char* argv0);

// Parses the arguments into the record, or prints help, version or the usage error and gives the
// exit status.
std::variant<Cli, int> parse(int argc, char** argv);

// Parses and runs one command; returns the process exit status. `start_node` serves the
// daemon command.
int run(int argc, char** argv, const commands::NodeStarter& start_node);

}  // namespace marrowfen::cli
