#pragma once
// The entry of every command. Each returns the exit status (1 after printing its own refusal on
// standard error), or an error value that the entry prints after "Error: ".
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "cli/parsed_command.hpp"
#include "mw_core/config.hpp"
#include "mw_core/error.hpp"
#include "mw_core/identity.hpp"

namespace boost::asio {
class io_context;
}

namespace marrowfen::commands {

using Outcome = std::expected<int, mw_core::ContextError>;
using cli::Cli;

// Files of the node, no daemon needed.
Outcome init(const cli::Init& args);
Outcome id();
Outcome name(const Cli& cli, const cli::NameAction& action);
Outcome add(const Cli& cli, const cli::Add& args);
Outcome list(const Cli& cli);
Outcome remove(const Cli& cli, const cli::Remove& args);
Outcome status(const Cli& cli);
// Asks the running daemon for a one-time browser login link and prints it.
Outcome login(const Cli& cli);
Outcome peer(const Cli& cli, const cli::PeerAction& action);

// Brings the node and its API up as tasks on `io` (config, its path, identity, key path);
// `done` runs once when the API task ends: nothing after a drained shutdown, else the error.
// The program that links the server provides it, so the command line never links the server.
using NodeStarter = std::function<void(boost::asio::io_context& io, const mw_core::Config& config,
                                       const std::filesystem::path& config_path, const mw_core::Identity& identity,
                                       const std::filesystem::path& identity_path,
                                       std::function<void(std::optional<mw_core::ContextError>)> done)>;

// The daemon in the foreground, or the stop of a running one.
Outcome daemon(const Cli& cli, const cli::Daemon& args, const NodeStarter& start_node);

// Calls to the daemon's HTTP API.
Outcome compute(const Cli& cli, const cli::ComputeAction& action);
Outcome blob(const Cli& cli, const cli::BlobAction& action);
Outcome collection(const Cli& cli, const cli::CollectionAction& action);
Outcome acl(const Cli& cli, const cli::AclAction& action);
Outcome mr(const Cli& cli, const cli::MrAction& action);
Outcome model(const Cli& cli, const cli::ModelAction& action);
Outcome llm(const Cli& cli, const cli::LlmAction& action);
Outcome workflow(const Cli& cli, const cli::WorkflowAction& action);
Outcome secrets(const Cli& cli, const cli::Secrets& args);
Outcome cache(const Cli& cli, const cli::CacheAction& action);

}  // namespace marrowfen::commands
