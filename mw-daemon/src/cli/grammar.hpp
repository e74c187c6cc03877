#pragma once
// The command grammar as a CLI11 tree (private to the command line's own files).
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/parsed_command.hpp"

namespace marrowfen::cli {

inline constexpr const char* kVersion = "0.1.11";
inline constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Thrown from the `help` subcommand as soon as it is parsed, so that the required arguments of
// the command above it (the repository of `secrets`) do not stand in the way.
struct HelpRequest {
    const CLI::App* from;
    std::vector<std::string> path;
};

struct Grammar {
    std::unique_ptr<CLI::App> root;
    // Where the global options land, wherever they stand on the command line.
    OptPath config;
    OptPath identity;
    // The record of each leaf, built from the values its options were bound to.
    std::map<const CLI::App*, std::function<Commands()>> leaves;
    // Commands that need a subcommand (the root and the groups).
    std::vector<const CLI::App*> groups;
    // Storage the tree's callbacks write into.
    std::vector<std::shared_ptr<void>> keep;

    bool is_group(const CLI::App* app) const;
};

// Builds the whole tree with `name` ("marrowfen" or "mrwn") as the root's name.
std::unique_ptr<Grammar> build_grammar(const std::string& name);

// Help page and usage line of one command, in the program's own layout.
std::string render_help(const Grammar& g, const CLI::App& app);
std::string render_usage(const Grammar& g, const CLI::App& app);

}  // namespace marrowfen::cli
