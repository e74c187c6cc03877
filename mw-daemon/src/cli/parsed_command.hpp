/*
 * Holds the result of command-line parsing as plain data, with no logic of its own. A parser fills
 * one Cli, whose command variant says which command was chosen; for a command group, a second
 * variant named leaf says which subcommand. Handlers pick the alternative by type, with std::visit
 * or std::get_if, and read its fields. An option without a default is an empty optional when not
 * given, while a field with a default looks the same whether the user typed that value or not.
 */
#pragma once
// The parsed command line: one record per command, one variant per leaf of a group. Field names
// are the argument ids of the grammar.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace marrowfen::cli {

using Path = std::filesystem::path;
using OptText = std::optional<std::string>;
using OptPath = std::optional<Path>;

// As the first alternative of Commands, this is what a default-constructed Cli holds, so that
// state does not prove that the user chose it.
struct Daemon {
    bool foreground = true;  // never consulted: the daemon always stays in the foreground
    bool stop = false;
};
struct Init {
    OptText name;
};
struct Id {};
struct NameAction {
    struct Set { std::string name; };
    struct Show {};
    std::variant<Set, Show> leaf;
};
struct Add {
    Path path;
    OptText name;
    std::string description;
};
struct List {};
struct Remove {
    std::string name;
};
struct Status {};
struct Login {};

struct ComputeAction {
    // Without options a job gets max_sats 10000 on "lightning"; only commit can show that it was
    // left out.
    struct Submit { std::string repo; OptText commit; uint64_t max_sats = 10000; std::string chain = "lightning"; };
    struct JobStatus { std::string job_id; };
    struct Cancel { std::string job_id; };
    struct Approve { std::string job_id; };
    struct Reject { std::string job_id; };
    struct DownloadArtifact { std::string job_id; std::string name; OptText out; };
    // Holds the path of the password file, not the password. Nothing here stops key_file and
    // generate from both being set, or neither.
    struct EvmKeystoreCreate { Path path; OptPath key_file; bool generate = false; Path password_file; };
    struct EvmKeystoreRotate { Path from; Path path; Path password_file; OptPath new_password_file; };
    struct WorkerStart { uint32_t cpu = 2; uint64_t ram = 4096; uint64_t rate = 1000; bool local = false; };
    struct WorkerStop {};
    struct Offers {};
    struct Credit {};
    struct Wallet { std::string chain; std::string address; };
    std::variant<Submit, JobStatus, Cancel, Approve, Reject, DownloadArtifact, EvmKeystoreCreate, EvmKeystoreRotate,
                 WorkerStart, WorkerStop, Offers, Credit, Wallet>
        leaf;
};

// The IDs stay plain text here; the blob command parses them, so a malformed ID is reported there.
struct BlobAction {
    struct Add { Path path; };
    struct List {};
    struct Info { std::string blob_id; };
    struct Remove { std::string blob_id; };
    struct Pointer { std::string blob_id; };
    std::variant<Add, List, Info, Remove, Pointer> leaf;
};

struct CollectionAction {
    struct Create { std::string name; std::string description; std::vector<std::string> files, metadata; };
    struct List {};
    struct Info { std::string id; };
    std::variant<Create, List, Info> leaf;
};

struct PeerAction {
    struct Add { std::string address; };
    struct List {};
    struct Remove { std::string address; };
    struct Info {};
    struct Alias { std::string tag; std::string peer_id; };
    std::variant<Add, List, Remove, Info, Alias> leaf;
};

struct AclAction {
    // The pattern is sent to the daemon as it stands. Revoke has none, so it names a peer and not
    // a single pattern.
    struct Grant { std::string repo; std::string peer_id; std::string ref_pattern = "refs/heads/*"; };
    struct Revoke { std::string repo; std::string peer_id; };
    struct Show { std::string repo; };
    std::variant<Grant, Revoke, Show> leaf;
};

struct MrAction {
    // target_peer may be a 64-digit hex ID, the node's own tag or a name the configuration
    // resolves. source_repo is looked up on this node, repo on the target's node.
    struct Create {
        std::string repo, target_peer, source_repo, source_branch;
        std::string target_branch = "main";
        std::string title;
        std::string description;
    };
    struct List { std::string repo; };
    struct Info { std::string repo; std::string id; };
    std::variant<Create, List, Info> leaf;
};

struct ModelAction {
    struct Publish { std::string collection_id; };
    struct Search { OptText query, architecture, quantization, format, min_params, max_params; };
    struct Info { std::string id; };
    struct Pull { std::string id; uint64_t timeout_secs = 300; };
    // The action is free text and not a variant, so the compiler cannot check that a handler
    // covers its values.
    struct Acl { std::string id; std::string action = "show"; OptText peer; };
    std::variant<Publish, Search, Info, Pull, Acl> leaf;
};

struct LlmAction {
    struct Run {
        std::string model;
        OptText prompt, prompt_file;
        // Optional, so that an explicit 0 differs from a value not given; the same holds for
        // temperature.
        std::optional<uint32_t> max_tokens;
        std::optional<float> temperature;
        OptText system;
        uint64_t timeout = 300;
        bool stream = false;
    };
    // One alternative only, yet still a variant, so this group is read through leaf like the
    // others.
    std::variant<Run> leaf;
};

struct WorkflowAction {
    struct List { std::string repo; };
    struct Dispatch { std::string repo; OptText workflow, branch, tag, commit; std::vector<std::string> inputs; };
    struct Runs {};
    struct Show { std::string run_id; };
    struct Rerun { std::string run_id; };
    std::variant<List, Dispatch, Runs, Show, Rerun> leaf;
};

struct SecretsAction {
    struct Set { std::string key; OptText value; OptPath from_file; };
    struct List {};
    struct Delete { std::string key; };
    std::variant<Set, List, Delete> leaf;
};
// The repository applies to every secrets subcommand, so it sits beside the action, and the chosen
// leaf is one level deeper, at action.leaf.
struct Secrets {
    std::string repo;
    SecretsAction action;
};

struct CacheAction {
    struct Save { std::string key; Path path; };
    struct Restore { std::string key; OptText restore_keys; Path path; };
    struct Delete { std::string key; };
    std::variant<Save, Restore, Delete> leaf;
};

// In the order of the top-level commands.
using Commands = std::variant<Daemon, Init, Id, NameAction, Add, List, Remove, Status, ComputeAction, BlobAction,
                              CollectionAction, PeerAction, AclAction, MrAction, ModelAction, LlmAction,
                              WorkflowAction, Secrets, CacheAction, Login>;

struct Cli {
    Commands command;
    // When empty, the environment's config path is tried next and then the default one, as in
    // write_back_path.
    OptPath config;
    OptPath identity;
};

}  // namespace marrowfen::cli
