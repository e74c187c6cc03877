/*
 * Builds the CLI11 command tree and binds its arguments to the fields of plain records. Builder
 * creates the nodes: groups, which take a subcommand, and leaves, which each get a record. Args
 * declares the arguments of one node. One add_ function per command group fills in its part, and
 * add_commands joins them under the root. After a parse, calling the matched leaf's function in
 * Grammar::leaves copies the record, wraps it in its group's type and returns it as Commands. The
 * callbacks write into storage that the Grammar keeps alive, so it has to outlive the parse.
 */
#include "grammar.hpp"

#include <algorithm>
#include <cctype>

namespace marrowfen::cli {

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
// Turns a field id into an option name: "max_sats" becomes "--max-sats". An id without an
// underscore only gains the dashes.
std::string long_name(std::string_view id) {
    std::string s(id);
    std::replace(s.begin(), s.end(), '_', '-');
    return "--" + s;
}

// The default texts of numeric and boolean arguments, formatted once per process.
struct DefaultTexts {
    // The order of these members matters. default_texts fills them by position, and since all of
    // them are strings, a swapped pair would still compile and show the wrong defaults.
    std::string t_true, t_false, max_sats, cpu, ram, rate, timeout_secs, llm_timeout;
};
// The numbers come from freshly constructed records, the same types whose fields the options are
// bound to, so the help text follows a changed field initializer without an edit here.
const DefaultTexts& default_texts() {
    // A function-local static is initialized once, even when several threads make the first call
    // together.
    static const DefaultTexts texts = [] {
        ComputeAction::Submit s;
        ComputeAction::WorkerStart w;
        return DefaultTexts{"true",
                            "false",
                            std::to_string(s.max_sats),
                            std::to_string(w.cpu),
                            std::to_string(w.ram),
                            std::to_string(w.rate),
                            std::to_string(ModelAction::Pull{}.timeout_secs),
                            std::to_string(LlmAction::Run{}.timeout)};
    }();
    return texts;
}

// Declares the arguments of one command, with the program's naming rules: the id names the
// field, the long name is the id in kebab case, the value name the id in upper case.
class Args {
public:
    // The options live in `app`, not in this object, so a temporary such as Args(app).text(...) is
    // enough for a command with one argument. `app` is not owned.
    explicit Args(CLI::App* app) : app_(app) {}

    // Positionals.
    CLI::Option* text(const char* id, std::string& v, const char* help) {
        // A name without leading dashes makes CLI11 treat the option as positional, and
        // positionals are filled in the order they are declared. The option text replaces CLI11's
        // own label: "job_id" shows as "<JOB_ID>".
        return app_->add_option(upper(id), v, help)->required()->option_text(value_name(id));
    }
    // Not required, so a missing word leaves `v` as it was. The default text is read from `v` at
    // this moment, so the record must already hold its default. Square brackets mark the argument
    // as optional in the usage line.
    CLI::Option* text_default(const char* id, std::string& v, const char* help) {
        return app_->add_option(upper(id), v, help)->default_str(v)->option_text("[" + upper(id) + "]");
    }
    // The callback runs only when the word is given. Otherwise `v` stays untouched, so the command
    // can tell "not given" from any given text. It holds `v` by reference, so the record must
    // outlive the parse.
    CLI::Option* text_opt(const char* id, OptText& v, const char* help) {
        return app_->add_option_function<std::string>(upper(id), [&v](const std::string& s) { v = s; }, help)
            ->option_text("[" + upper(id) + "]");
    }
    // The word is taken as typed and assigned to the path. Whether it exists is not checked while
    // parsing.
    CLI::Option* path(const char* id, Path& v, const char* help) {
        return app_->add_option_function<std::string>(upper(id), [&v](const std::string& s) { v = s; }, help)
            ->required()
            ->option_text(value_name(id));
    }

    // Options with a value.
    CLI::Option* opt(const char* id, std::string& v, const char* help, const char* short_name = nullptr) {
        // Leaves the option optional and without a default text; opt_req and opt_default build on
        // the result.
        return app_->add_option(names(id, short_name), v, help)->option_text(value_name(id));
    }
    // render_usage lists required options by their long name, ahead of the positionals.
    CLI::Option* opt_req(const char* id, std::string& v, const char* help, const char* short_name = nullptr) {
        return opt(id, v, help, short_name)->required();
    }
    // The default is copied as text now, not when help is printed. An empty `v` gives no
    // "[default: ...]" note on the help page.
    CLI::Option* opt_default(const char* id, std::string& v, const char* help, const char* short_name = nullptr) {
        return opt(id, v, help, short_name)->default_str(v);
    }
    // Works as text_opt does, but for a named option with an optional short form.
    CLI::Option* opt_text(const char* id, OptText& v, const char* help, const char* short_name = nullptr) {
        return app_->add_option_function<std::string>(names(id, short_name), [&v](const std::string& s) { v = s; }, help)
            ->option_text(value_name(id));
    }
    CLI::Option* opt_path(const char* id, OptPath& v, const char* help) {
        return app_->add_option_function<std::string>(long_name(id), [&v](const std::string& s) { v = s; }, help)
            ->option_text(value_name(id));
    }
    CLI::Option* opt_path_req(const char* id, Path& v, const char* help) {
        return app_->add_option_function<std::string>(long_name(id), [&v](const std::string& s) { v = s; }, help)
            ->required()
            ->option_text(value_name(id));
    }
    // `default_text` is only shown in help. The value used when the option is absent is whatever
    // `v` already holds, so pass the matching text from default_texts to keep the two in step.
    template <class T>
    CLI::Option* number(const char* id, T& v, const std::string& default_text, const char* help) {
        return unsigned_only<T>(
            app_->add_option(long_name(id), v, help)->default_str(default_text)->option_text(value_name(id)));
    }
    // There is no default to show: an absent option leaves `v` empty. CLI11 converts the word to T
    // before the callback, so a malformed number fails the parse and is not stored.
    template <class T>
    CLI::Option* number_opt(const char* id, std::optional<T>& v, const char* help) {
        return unsigned_only<T>(app_->add_option_function<T>(long_name(id), [&v](const T& x) { v = x; }, help)
                                    ->option_text(value_name(id)));
    }
    // Every occurrence adds one value; `split` also cuts each value at ",".
    CLI::Option* list(const char* id, std::vector<std::string>& v, const char* help, const char* short_name,
                      bool split, const char* long_override = nullptr) {
        // The override replaces the long name only; the value name still comes from the id. Id
        // "inputs" with "--input" shows as "--input <INPUTS>".
        std::string n = long_override ? std::string(long_override) : long_name(id);
        if (short_name) n = std::string(short_name) + "," + n;
        // Each occurrence takes exactly one word. Without this limit a vector option would go on
        // taking the words after it, including a positional meant for the command.
        auto* o = app_->add_option(n, v, help)->option_text(value_name(id))->expected(1)->allow_extra_args(false);
        // With one value expected, CLI11's default policy reports a repeated option as an error.
        // TakeAll keeps every value, in the order given.
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        // With the delimiter, "-f a:x:1,b:y:2 -f c:z:3" fills `v` with three entries. Without it,
        // a value such as "MSG=a,b" stays in one piece.
        if (split) o->delimiter(',');
        return o;
    }
    // An absent flag leaves `v` at its starting value. The returned option lets the caller add an
    // exclusion.
    CLI::Option* flag(const char* id, bool& v, const char* help) { return app_->add_flag(long_name(id), v, help); }

private:
    // The converter would wrap "-1" around to the largest value.
    template <class T>
    static CLI::Option* unsigned_only(CLI::Option* o) {
        // Decided at compile time: for signed and floating types the option is returned without
        // the check, so a minus sign reaches the converter.
        if constexpr (std::is_unsigned_v<T>) {
            o->check(CLI::Validator(
                [](std::string& s) {
                    // For a CLI11 validator an empty result means the word is accepted, and other
                    // text is the error message. It sees the raw word before conversion and
                    // refuses a dash at any position, so "1-2" fails as "-1" does.
                    return s.find('-') == std::string::npos ? std::string() : "invalid digit found in string";
                },
                "", "unsigned"));
        }
        return o;
    }
    static std::string value_name(const char* id) { return "<" + upper(id) + ">"; }
    // Short name "-q" and id "query" give "-q,--query", a list that CLI11 splits at the comma.
    // With a null short name the result is "--query" alone.
    static std::string names(const char* id, const char* short_name) {
        return short_name ? std::string(short_name) + "," + long_name(id) : long_name(id);
    }
    CLI::App* app_;
};

// Adds nodes to the Grammar's tree and registers them: groups in `groups`, leaves in `leaves`. For
// a group the order of calls is group(), then its leaves, then finish_group(). The Builder may be
// gone before the parse, since the callbacks it creates refer to the Grammar and not to it.
class Builder {
public:
    explicit Builder(Grammar& g) : g_(g) {}

    // The options every command accepts, so that they may stand at any depth.
    void common(CLI::App* app) {
        app->set_help_flag("-h,--help", "Print help");
        // `&g = g_` captures the Grammar itself rather than `this`, so the callback stays valid
        // once the Builder is destroyed. Each level has its own option, but they write the same
        // field: if it is given at several levels, the callback that runs last wins.
        app->add_option_function<std::string>(
               "--config", [&g = g_](const std::string& s) { g.config = s; }, "Path to config file")
            ->option_text("<CONFIG>");
        app->add_option_function<std::string>(
               "--identity", [&g = g_](const std::string& s) { g.identity = s; }, "Path to identity key file")
            ->option_text("<IDENTITY>");
    }

    // Registering the node makes is_group true for it, which puts <COMMAND> at the end of its
    // usage line. End the group with finish_group, or it gets neither a `help` command nor the
    // limit of one subcommand.
    CLI::App* group(CLI::App* parent, const char* name, const char* about) {
        auto* app = parent->add_subcommand(name, about);
        common(app);
        g_.groups.push_back(app);
        return app;
    }
    // Adds the `help` subcommand last, after the group's own subcommands.
    void finish_group(CLI::App* app) {
        auto* help = app->add_subcommand("help", kHelpAbout);
        help->set_help_flag("-h,--help", "Print help");
        // The option below is bound to the vector by plain reference, so the vector must still
        // exist when the words are parsed. The callback and `keep` share its ownership.
        auto path = std::make_shared<std::vector<std::string>>();
        help->add_option("COMMAND", *path, "Print help for the subcommand(s)")->option_text("[COMMAND]...");
        // `app` is the group that holds the help command, so the words are relative to it. "mrwn
        // help compute submit" throws the root with {"compute", "submit"}; "mrwn compute help
        // submit" throws the compute group with {"submit"}.
        help->parse_complete_callback([app, path] { throw HelpRequest{app, *path}; });
        g_.keep.push_back(path);
        // Zero subcommands are accepted by the parser, so a bare "mrwn compute" parses without an
        // error and matches no leaf. At most one subcommand can be matched.
        app->require_subcommand(0, 1);
    }

    // A command that takes no subcommand; `wrap` turns its record into `Commands`.
    template <class Leaf, class Wrap>
    std::pair<CLI::App*, Leaf*> leaf(CLI::App* parent, const char* name, const char* about, Wrap wrap) {
        // On the heap, because the options are bound to the addresses of its fields, which must
        // not change after this method returns.
        auto record = std::make_shared<Leaf>();
        auto* app = parent->add_subcommand(name, about);
        common(app);
        // The function shares ownership of the record, which keeps the raw pointer returned below
        // valid for as long as this entry exists. It reads the record when called, so a call
        // before the parse would yield the defaults.
        g_.leaves[app] = [record, wrap] { return Commands{wrap(*record)}; };
        return {app, record.get()};
    }

private:
    Grammar& g_;
};

// Makes the `wrap` of a group: a Submit record becomes ComputeAction{Submit}, which leaf() then
// puts into Commands. The generic parameter lets one such object serve all leaves of the group.
template <class Group>
auto in() {
    return [](const auto& l) { return Group{l}; };
}

void add_compute(Builder& b, CLI::App* parent) {
    const auto& d = default_texts();
    auto* g = b.group(parent, "compute", "Compute marketplace commands");
    auto w = in<ComputeAction>();
    using C = ComputeAction;
    {
        // The braces give each command its own `app`, `r` and `a`, so an argument cannot be added
        // to the previous command by mistake.
        auto [app, r] = b.leaf<C::Submit>(g, "submit", "Submit a CI job for a repo", w);
        Args a(app);
        a.text("repo", r->repo, "Repo name");
        a.opt_text("commit", r->commit, "Specific commit (default: HEAD)");
        a.number("max_sats", r->max_sats, d.max_sats, "Max payment in sats");
        a.opt_default("chain", r->chain, "Preferred payment chain");
    }
    // The last parameter only carries a type: L is deduced from it, and the null pointer is never
    // read. The commands share one shape, a single required job id, so a record without a `job_id`
    // field would not compile here.
    auto job = [&]<class L>(const char* name, const char* about, L*) {
        auto [app, r] = b.leaf<L>(g, name, about, w);
        Args(app).text("job_id", r->job_id, "Job ID");
    };
    job("status", "Check status of a compute job", static_cast<C::JobStatus*>(nullptr));
    job("cancel", "Cancel one of our compute jobs", static_cast<C::Cancel*>(nullptr));
    job("approve", "Approve a job waiting on a protected environment", static_cast<C::Approve*>(nullptr));
    job("reject", "Reject a job waiting on a protected environment", static_cast<C::Reject*>(nullptr));
    {
        auto [app, r] = b.leaf<C::DownloadArtifact>(g, "download-artifact", "Download a job artifact by name", w);
        Args a(app);
        a.text("job_id", r->job_id, "Job ID");
        a.text("name", r->name, "Artifact name as recorded (e.g. dist/app.tar.gz)");
        a.opt_text("out", r->out, "Output file (default: the artifact base name)");
    }
    {
        auto [app, r] = b.leaf<C::EvmKeystoreCreate>(g, "evm-keystore-create",
                                                      "Create an encrypted EVM keystore for the embedded signer", w);
        Args a(app);
        a.opt_path_req("path", r->path, "Output keystore path (must not exist)");
        auto* key_file =
            a.opt_path("key_file", r->key_file, "File holding the 32-byte secret as hex (0600); conflicts with --generate");
        auto* generate = a.flag("generate", r->generate, "Generate a fresh random secret instead of importing");
        // CLI11 notes an exclusion on both options, so their order on the command line does not
        // matter. Giving neither still parses, because neither is required; the record then has no
        // key file and `generate` at its starting value.
        key_file->excludes(generate);
        a.opt_path_req("password_file", r->password_file, "File holding the keystore password (0600)");
    }
    {
        auto [app, r] = b.leaf<C::EvmKeystoreRotate>(
            g, "evm-keystore-rotate", "Rotate an EVM keystore to a fresh key (prints migration checklist)", w);
        Args a(app);
        a.opt_path_req("from", r->from, "Existing keystore to rotate away from");
        a.opt_path_req("path", r->path, "Output keystore path (must not exist)");
        a.opt_path_req("password_file", r->password_file, "File holding the old keystore password (0600)");
        // When left out, the field stays unset. The parser does not copy password_file into it, so
        // the default named in the help text has to be applied by whoever reads the record.
        a.opt_path("new_password_file", r->new_password_file,
                   "File holding the new keystore password (0600); defaults to --password-file");
    }
    {
        auto [app, r] = b.leaf<C::WorkerStart>(g, "worker-start", "Start offering compute resources", w);
        Args a(app);
        // The third argument must be the text made from the same field as the second, or the help
        // page would show another option's default.
        a.number("cpu", r->cpu, d.cpu, "CPU cores to offer");
        a.number("ram", r->ram, d.ram, "RAM in MB to offer");
        a.number("rate", r->rate, d.rate, "Hourly rate in sats");
        a.flag("local", r->local, "Run jobs directly on this machine instead of Docker (trusted jobs only)");
    }
    // These commands take no arguments, so the returned pair is ignored. The call still matters:
    // it adds the node and its entry in `leaves`.
    b.leaf<C::WorkerStop>(g, "worker-stop", "Stop offering compute resources", w);
    b.leaf<C::Offers>(g, "offers", "List available compute workers", w);
    b.leaf<C::Credit>(g, "credit", "Show mutual-credit balance (given/taken compute-seconds)", w);
    {
        auto [app, r] = b.leaf<C::Wallet>(g, "wallet", "Configure a wallet address for a chain", w);
        Args a(app);
        // Declaration order is command-line order. Swapping these two lines would make the first
        // word the address and the second the chain.
        a.text("chain", r->chain, "Chain name (lightning, arbitrum, base, etc.)");
        a.text("address", r->address, "Wallet address");
    }
    b.finish_group(g);
}

void add_model(Builder& b, CLI::App* parent) {
    const auto& d = default_texts();
    auto* g = b.group(parent, "model", "P2P LLM models: publish and search shared model collections");
    auto w = in<ModelAction>();
    using M = ModelAction;
    {
        auto [app, r] = b.leaf<M::Publish>(g, "publish", "Publish a collection as an LLM model on the DHT", w);
        Args(app).text("collection_id", r->collection_id, "Collection ID to publish");
    }
    {
        auto [app, r] = b.leaf<M::Search>(g, "search", "Search shared models by name, architecture, or size", w);
        Args a(app);
        // None of the filters is required, so a bare "model search" parses and leaves all the
        // fields untouched.
        a.opt_text("query", r->query, "Free-text query against name and architecture", "-q");
        a.opt_text("architecture", r->architecture, "Model architecture (llama, mistral, bert)");
        a.opt_text("quantization", r->quantization, "Quantization tag (q4_0, q5_K_M)");
        a.opt_text("format", r->format, "Weight format (gguf, safetensors, pytorch, onnx)");
        // The parameter counts stay text, because a number option would reject a suffix as in
        // "7B".
        a.opt_text("min_params", r->min_params, "Minimum parameter count (supports 7B, 350M, 90k)");
        a.opt_text("max_params", r->max_params, "Maximum parameter count (supports 7B, 350M, 90k)");
    }
    {
        auto [app, r] = b.leaf<M::Info>(g, "info", "Show model details including shard layout", w);
        Args(app).text("id", r->id, "Manifest ID of the model");
    }
    {
        auto [app, r] = b.leaf<M::Pull>(g, "pull", "Pull a model manifest and all its weight blobs over P2P", w);
        Args a(app);
        a.text("id", r->id, "Manifest ID of the model");
        a.number("timeout_secs", r->timeout_secs, d.timeout_secs, "Seconds to wait for the pull to finish");
    }
    {
        auto [app, r] = b.leaf<M::Acl>(g, "acl", "Manage model access control", w);
        Args a(app);
        a.text("id", r->id, "Manifest ID of the model");
        // Action and peer are plain text to the parser. A word outside the list, or a grant
        // without --peer, still parses and lands in the record as given.
        a.opt_default("action", r->action, "Action: show, restrict, open, grant, revoke");
        a.opt_text("peer", r->peer, "Peer ID for grant and revoke");
    }
    b.finish_group(g);
}

void add_name(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "name", "Set or show your display name");
    auto w = in<NameAction>();
    auto [app, r] = b.leaf<NameAction::Set>(g, "set", "Set your display name", w);
    Args(app).text("name", r->name, "The display name to use (e.g., \"laptop\", \"desktop\")");
    b.leaf<NameAction::Show>(g, "show", "Show your current peer name", w);
    b.finish_group(g);
}

void add_blob(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "blob", "Large file storage commands (models, datasets)");
    auto w = in<BlobAction>();
    {
        auto [app, r] = b.leaf<BlobAction::Add>(g, "add", "Add a file to the blob store", w);
        Args(app).path("path", r->path, "Path to the file");
    }
    b.leaf<BlobAction::List>(g, "list", "List all stored blobs", w);
    {
        // Info, Remove and Pointer each bind just a blob id, yet they are separate types: the type
        // wrapped into Commands carries which command was given.
        auto [app, r] = b.leaf<BlobAction::Info>(g, "info", "Show info about a specific blob", w);
        Args(app).text("blob_id", r->blob_id, "Blob ID (SHA-256 hash)");
    }
    {
        auto [app, r] = b.leaf<BlobAction::Remove>(g, "remove", "Remove a blob from the store", w);
        Args(app).text("blob_id", r->blob_id, "Blob ID to remove");
    }
    {
        auto [app, r] = b.leaf<BlobAction::Pointer>(g, "pointer", "Generate a pointer file for a blob", w);
        Args(app).text("blob_id", r->blob_id, "Blob ID");
    }
    b.finish_group(g);
}

void add_collection(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "collection", "Collection commands (group blobs into models/datasets)");
    auto w = in<CollectionAction>();
    {
        auto [app, r] = b.leaf<CollectionAction::Create>(g, "create", "Create a new collection from blob IDs", w);
        Args a(app);
        a.opt_req("name", r->name, "Collection name", "-n");
        a.opt_default("description", r->description, "Description", "-d");
        a.list("files", r->files, "Blob IDs to include (comma-separated blob_id:path:size)", "-f", true);
        // Cut at commas like the files: the footer's example gives four entries, the first being
        // "architecture=llama". The cut comes before key and value are told apart, so a metadata
        // value cannot contain a comma.
        a.list("metadata", r->metadata, "Metadata key=value pairs", "-m", true);
        // `model publish` refuses a collection without these, and the refusal alone does not list them.
        app->footer(
            "A model's metadata: architecture (e.g. llama) and parameter_count (e.g. 7b, 350m, 1.1B) are\n"
            "required; quantization (e.g. Q4_0), format (gguf, safetensors, pytorch, onnx), context_length\n"
            "and license are optional. Example:\n"
            "  -m architecture=llama,parameter_count=1.1B,format=gguf,quantization=Q4_0");
    }
    b.leaf<CollectionAction::List>(g, "list", "List all collections", w);
    {
        auto [app, r] = b.leaf<CollectionAction::Info>(g, "info", "Show collection details", w);
        Args(app).text("id", r->id, "Collection ID");
    }
    b.finish_group(g);
}

void add_peer(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "peer", "Peer connection commands");
    auto w = in<PeerAction>();
    {
        auto [app, r] = b.leaf<PeerAction::Add>(g, "add", "Add a bootstrap peer to connect to on startup", w);
        // Stored as typed; the multiaddr format is described in the help text but not checked
        // while parsing.
        Args(app).text("address", r->address, "Peer address in multiaddr format (e.g., /ip4/192.168.1.50/tcp/9418)");
    }
    b.leaf<PeerAction::List>(g, "list", "List configured bootstrap peers", w);
    {
        auto [app, r] = b.leaf<PeerAction::Remove>(g, "remove", "Remove a bootstrap peer", w);
        Args(app).text("address", r->address, "Peer address to remove");
    }
    b.leaf<PeerAction::Info>(g, "info", "Show connection info for this machine (share with others)", w);
    {
        auto [app, r] = b.leaf<PeerAction::Alias>(g, "alias", "Save a remote peer's name tag locally for easy reference", w);
        Args a(app);
        a.text("tag", r->tag, "Peer name tag (e.g., \"desktop#a1b2\")");
        a.text("peer_id", r->peer_id, "Full hex peer ID");
    }
    b.finish_group(g);
}

void add_acl(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "acl", "Access control: grant or revoke push access to your repos");
    auto w = in<AclAction>();
    {
        auto [app, r] = b.leaf<AclAction::Grant>(g, "grant", "Grant push access to a peer for a specific ref pattern", w);
        Args a(app);
        a.text("repo", r->repo, "Repo name");
        a.text("peer_id", r->peer_id, "Peer ID to grant access to");
        // Has to stay the last positional. Words are assigned in order, so two words leave the
        // pattern at its default and a third replaces it; placed earlier, it would take the word
        // meant for a required argument.
        a.text_default("ref_pattern", r->ref_pattern, "Ref pattern (default: refs/heads/*)");
    }
    {
        auto [app, r] = b.leaf<AclAction::Revoke>(g, "revoke", "Revoke all push access from a peer", w);
        Args a(app);
        a.text("repo", r->repo, "Repo name");
        a.text("peer_id", r->peer_id, "Peer ID to revoke access from");
    }
    {
        auto [app, r] = b.leaf<AclAction::Show>(g, "show", "Show current ACL for a repo", w);
        Args(app).text("repo", r->repo, "Repo name");
    }
    b.finish_group(g);
}

void add_mr(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "mr", "Merge requests: propose changes to repos you don't own");
    auto w = in<MrAction>();
    {
        auto [app, r] = b.leaf<MrAction::Create>(g, "create", "Create a merge request proposing changes from your fork", w);
        Args a(app);
        a.text("repo", r->repo, "Target repo name (on the upstream owner's node)");
        // The required options appear in the usage line before the repo: "mr create [OPTIONS]
        // --target-peer <TARGET_PEER> --source-repo <SOURCE_REPO> --source-branch <SOURCE_BRANCH>
        // --title <TITLE> <REPO>".
        a.opt_req("target_peer", r->target_peer, "Target peer ID or name tag (e.g., laptop#cd26)");
        a.opt_req("source_repo", r->source_repo, "Your forked repo name (on your node)");
        a.opt_req("source_branch", r->source_branch, "Branch in your fork to merge from");
        a.opt_default("target_branch", r->target_branch, "Target branch to merge into (default: main)");
        a.opt_req("title", r->title, "Title of the merge request", "-t");
        a.opt_default("description", r->description, "Description of the changes", "-d");
    }
    {
        auto [app, r] = b.leaf<MrAction::List>(g, "list", "List merge requests for a repo", w);
        Args(app).text("repo", r->repo, "Repo name");
    }
    {
        auto [app, r] = b.leaf<MrAction::Info>(g, "info", "Show details of a specific merge request", w);
        Args a(app);
        a.text("repo", r->repo, "Repo name");
        a.text("id", r->id, "Merge request ID");
    }
    b.finish_group(g);
}

void add_llm(Builder& b, CLI::App* parent) {
    const auto& d = default_texts();
    auto* g = b.group(parent, "llm", "Run inference against a pulled P2P model");
    auto [app, r] = b.leaf<LlmAction::Run>(g, "run", "Run one inference against a local model and print the completion",
                                           in<LlmAction>());
    Args a(app);
    a.opt_req("model", r->model, "Manifest ID or name of the model");
    // No exclusion ties the prompt to the prompt file: the parser accepts both or neither, and the
    // record shows which were given.
    a.opt_text("prompt", r->prompt, "Prompt text (or use --prompt-file)");
    a.opt_text("prompt_file", r->prompt_file, "Read the prompt from a file");
    // These two have no default text, and their fields stay empty when not given, so a value the
    // user chose can be told from none.
    a.number_opt("max_tokens", r->max_tokens, "Maximum tokens to generate");
    a.number_opt("temperature", r->temperature, "Sampling temperature 0..=2");
    a.opt_text("system", r->system, "System prompt");
    a.number("timeout", r->timeout, d.llm_timeout, "Backend timeout in seconds");
    a.flag("stream", r->stream, "Print completion chunks as they arrive instead of waiting");
    b.finish_group(g);
}

void add_workflow(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "workflow", "marrowfen-style workflows: list, dispatch, and track runs");
    auto w = in<WorkflowAction>();
    {
        auto [app, r] = b.leaf<WorkflowAction::List>(g, "list", "List workflows defined in a repo", w);
        Args(app).text("repo", r->repo, "Repo name");
    }
    {
        auto [app, r] = b.leaf<WorkflowAction::Dispatch>(g, "dispatch", "Manually dispatch workflows in a repo", w);
        Args a(app);
        a.text("repo", r->repo, "Repo name");
        a.opt_text("workflow", r->workflow, "Only run this workflow (name or file)");
        a.opt_text("branch", r->branch, "Simulate a push to this branch instead of workflow_dispatch");
        a.opt_text("tag", r->tag, "Simulate a push to this tag instead of workflow_dispatch");
        a.opt_text("commit", r->commit, "Commit SHA to run against (default: HEAD)");
        // Not split at commas, so an input's value may contain them. "--input A=1 --input B=2"
        // gives two entries.
        a.list("inputs", r->inputs, "Workflow dispatch input as KEY=VALUE (repeatable)", nullptr, false, "--input");
    }
    b.leaf<WorkflowAction::Runs>(g, "runs", "List workflow runs", w);
    {
        auto [app, r] = b.leaf<WorkflowAction::Show>(g, "show", "Show one workflow run with per-job status", w);
        Args(app).text("run_id", r->run_id, "Run ID");
    }
    {
        auto [app, r] =
            b.leaf<WorkflowAction::Rerun>(g, "rerun", "Re-run a run's failed jobs as a new run linked to the original", w);
        Args(app).text("run_id", r->run_id, "Run ID");
    }
    b.finish_group(g);
}

// Here the repo is a positional of the group itself and stands before the subcommand, as in
// "secrets site set TOKEN abc". The leaves therefore do not declare it.
void add_secrets(Builder& b, Grammar& gr, CLI::App* parent) {
    auto* g = b.group(parent, "secrets", "Repo secrets for workflows, stored outside git");
    // The leaf records are not bound to the repo, so it gets a string of its own that all leaves
    // of the group share.
    auto repo = std::make_shared<std::string>();
    Args(g).text("repo", *repo, "Repo name");
    // Captures the pointer, not the text: the repo is read when a leaf's function is called, after
    // the parse has filled it. The line "secrets site set TOKEN abc" yields Secrets{"site",
    // SecretsAction{Set}}.
    auto w = [repo](const auto& l) { return Secrets{*repo, SecretsAction{l}}; };
    {
        auto [app, r] = b.leaf<SecretsAction::Set>(g, "set", "Store a secret value", w);
        Args a(app);
        a.text("key", r->key, "Secret name (valid env key)");
        auto* value = a.text_opt("value", r->value, "Secret value (visible in process list; prefer --from-file)");
        // The value can come from one source only. Giving neither still parses, as both are
        // optional.
        value->excludes(a.opt_path("from_file", r->from_file, "Read the secret value from a file"));
    }
    b.leaf<SecretsAction::List>(g, "list", "List secret names (values are never shown)", w);
    {
        auto [app, r] = b.leaf<SecretsAction::Delete>(g, "delete", "Delete a secret", w);
        Args(app).text("key", r->key, "Secret name");
    }
    b.finish_group(g);
    // The group's option writes through a plain reference to the string, so its lifetime is tied
    // to the Grammar here.
    gr.keep.push_back(repo);
}

void add_cache(Builder& b, CLI::App* parent) {
    auto* g = b.group(parent, "cache", "Workflow caches shared across runs");
    auto w = in<CacheAction>();
    {
        auto [app, r] = b.leaf<CacheAction::Save>(g, "save", "Save a path into the cache under a key", w);
        Args a(app);
        a.opt_req("key", r->key, "Cache key");
        a.opt_path_req("path", r->path, "Path to archive (file or directory)");
    }
    {
        auto [app, r] = b.leaf<CacheAction::Restore>(g, "restore", "Restore a cached path by key, with prefix fallbacks", w);
        Args a(app);
        a.opt_req("key", r->key, "Exact cache key to try first");
        // Kept as one text with its commas, unlike the list options, so the order of the prefixes
        // is preserved as typed.
        a.opt_text("restore_keys", r->restore_keys, "Comma-separated restore-key prefixes to try in order");
        a.opt_path_req("path", r->path, "Path to restore (same target used at save time)");
    }
    {
        auto [app, r] = b.leaf<CacheAction::Delete>(g, "delete", "Delete a cache key and free its archive when unshared", w);
        // As in save and restore, the key is an option, not a positional as in `secrets delete`.
        Args(app).opt_req("key", r->key, "Cache key to delete");
    }
    b.finish_group(g);
}

// The order of the calls is the order of the commands on the root's help page, since CLI11 keeps
// subcommands in the order they were added.
void add_commands(Builder& b, Grammar& gr, CLI::App* root) {
    const auto& d = default_texts();
    // Top-level commands have no group type around them, so their record goes into Commands
    // unchanged.
    auto same = [](const auto& l) { return l; };
    {
        auto [app, r] = b.leaf<Daemon>(root, "daemon", "Start or stop the marrowfen daemon", same);
        Args a(app);
        // default_str stores a text only. It does not set the bound bools, whose starting values
        // come from Daemon itself, and the help page prints no default for flags.
        a.flag("foreground", r->foreground, "Run in foreground (don't daemonize)")->default_str(d.t_true);
        a.flag("stop", r->stop, "Stop a running daemon")->default_str(d.t_false);
    }
    {
        auto [app, r] = b.leaf<Init>(root, "init", "Initialize a new identity", same);
        Args(app).opt_text("name", r->name, "Set a human-readable display name (e.g., \"laptop\")");
    }
    b.leaf<Id>(root, "id", "Show your peer ID (public key)", same);
    add_name(b, root);
    {
        auto [app, r] = b.leaf<Add>(root, "add", "Add a local git repo to the network", same);
        Args a(app);
        a.path("path", r->path, "Path to the git repo");
        a.opt_text("name", r->name, "Name for the repo on the network", "-n");
        a.opt_default("description", r->description, "Description", "-d");
    }
    b.leaf<List>(root, "list", "List repos we're hosting", same);
    {
        auto [app, r] = b.leaf<Remove>(root, "remove", "Remove a repo from the network (doesn't delete the git repo)", same);
        Args(app).text("name", r->name, "Name of the repo to remove");
    }
    b.leaf<Status>(root, "status", "Show network status", same);
    b.leaf<Login>(root, "login", "Print a one-time link that opens the browser interface", same);
    add_compute(b, root);
    add_blob(b, root);
    add_collection(b, root);
    add_peer(b, root);
    add_acl(b, root);
    add_mr(b, root);
    add_model(b, root);
    add_llm(b, root);
    add_workflow(b, root);
    add_secrets(b, gr, root);
    add_cache(b, root);
}

}  // namespace

// Compares addresses, so only nodes of this very tree match. True for the root as well; false for
// leaves and for the `help` subcommands, which are not registered.
bool Grammar::is_group(const CLI::App* app) const {
    return std::find(groups.begin(), groups.end(), app) != groups.end();
}

std::unique_ptr<Grammar> build_grammar(const std::string& name) {
    // On the heap, because the callbacks hold references to the Grammar. Returning the unique_ptr
    // moves the pointer and leaves the object where it is.
    auto g = std::make_unique<Grammar>();
    g->root = std::make_unique<CLI::App>("marrowfen \u2014 decentralized P2P git hosting", name);
    auto* root = g->root.get();
    Builder b(*g);
    // The root is not made by Builder::group, so its registration, common options and finish_group
    // call are done by hand in this function.
    g->groups.push_back(root);
    add_commands(b, *g, root);
    b.common(root);
    // Only the root has this flag. The text starts with the name passed in, as in "mrwn 0.1.11".
    root->set_version_flag("-V,--version", name + " " + kVersion, "Print version");
    // Comes after add_commands so that `help` ends the root's list of commands.
    b.finish_group(root);
    return g;
}

}  // namespace marrowfen::cli
