// The parsed record for command lines, and the exit status of those that do not parse.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace marrowfen::cli {
namespace {

std::variant<Cli, int> parse_args(const std::vector<const char*>& args) {
    std::vector<std::string> storage{"marrowfen"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    return parse(static_cast<int>(argv.size()), argv.data());
}

template <class... A>
Cli ok(A... a) {
    auto r = parse_args({a...});
    if (auto* status = std::get_if<int>(&r)) {
        ADD_FAILURE() << "did not parse, status " << *status;
        return Cli{Id{}, {}, {}};
    }
    return std::get<Cli>(r);
}

int status_of(const std::vector<const char*>& args) {
    auto r = parse_args(args);
    return std::holds_alternative<int>(r) ? std::get<int>(r) : -1;
}

// The leaf record, whichever group holds it.
template <class Leaf>
Leaf leaf_of(const Cli& c) {
    const Leaf* found = nullptr;
    std::visit(
        [&](const auto& cmd) {
            if constexpr (requires { cmd.leaf; }) {
                std::visit(
                    [&](const auto& l) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(l)>, Leaf>) found = &l;
                    },
                    cmd.leaf);
            }
        },
        c.command);
    if (!found) {
        ADD_FAILURE() << "another leaf was chosen";
        return Leaf{};
    }
    return *found;
}

TEST(CliGrammar, DaemonFlags) {
    auto d = std::get<Daemon>(ok("daemon").command);
    EXPECT_TRUE(d.foreground);
    EXPECT_FALSE(d.stop);
    d = std::get<Daemon>(ok("daemon", "--stop").command);
    EXPECT_TRUE(d.foreground);
    EXPECT_TRUE(d.stop);
    EXPECT_TRUE(std::get<Daemon>(ok("daemon", "--foreground").command).foreground);
}

TEST(CliGrammar, GlobalOptionsOnEitherSide) {
    EXPECT_EQ(ok("--config", "/tmp/c.toml", "list").config, Path("/tmp/c.toml"));
    EXPECT_EQ(ok("list", "--config", "/tmp/c.toml").config, Path("/tmp/c.toml"));
    auto c = ok("compute", "submit", "r", "--identity", "/k", "--config", "/c");
    EXPECT_EQ(c.identity, Path("/k"));
    EXPECT_EQ(c.config, Path("/c"));
    EXPECT_FALSE(ok("list").config.has_value());
}

TEST(CliGrammar, ListsAndSplitting) {
    auto c = leaf_of<CollectionAction::Create>(ok("collection", "create", "-n", "ds", "-f", "a,b", "-f", "c"));
    EXPECT_EQ(c.files, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(c.metadata.empty());
    EXPECT_EQ(c.description, "");
    auto d = leaf_of<WorkflowAction::Dispatch>(
        ok("workflow", "dispatch", "web", "--input", "A=1", "--input", "B=x,y"));
    EXPECT_EQ(d.inputs, (std::vector<std::string>{"A=1", "B=x,y"}));
    EXPECT_TRUE(leaf_of<WorkflowAction::Dispatch>(ok("workflow", "dispatch", "web")).inputs.empty());
    auto r = leaf_of<CacheAction::Restore>(ok("cache", "restore", "--key", "k", "--restore-keys", "a,b", "--path", "out"));
    EXPECT_EQ(r.restore_keys, "a,b");
    EXPECT_EQ(r.path, Path("out"));
    EXPECT_FALSE(leaf_of<CacheAction::Restore>(ok("cache", "restore", "--key", "k", "--path", "p")).restore_keys);
    // One value per occurrence: a second word is no list value.
    EXPECT_EQ(status_of(std::vector<const char*>{"collection", "create", "-n", "ds", "-f", "a", "b"}), 2);
}

TEST(CliGrammar, Defaults) {
    auto g = leaf_of<AclAction::Grant>(ok("acl", "grant", "web", "abcd"));
    EXPECT_EQ(g.ref_pattern, "refs/heads/*");
    EXPECT_EQ(leaf_of<AclAction::Grant>(ok("acl", "grant", "web", "abcd", "refs/tags/*")).ref_pattern,
              "refs/tags/*");
    auto m = leaf_of<MrAction::Create>(
        ok("mr", "create", "web", "--target-peer", "p", "--source-repo", "f", "--source-branch", "b", "-t", "T"));
    EXPECT_EQ(m.target_branch, "main");
    EXPECT_EQ(m.description, "");
    EXPECT_EQ(m.title, "T");
    auto l = leaf_of<LlmAction::Run>(ok("llm", "run", "--model", "m"));
    EXPECT_EQ(l.timeout, 300u);
    EXPECT_FALSE(l.stream);
    EXPECT_FALSE(l.prompt || l.prompt_file || l.max_tokens || l.temperature || l.system);
    auto s = leaf_of<ComputeAction::Submit>(ok("compute", "submit", "myrepo"));
    EXPECT_EQ(s.max_sats, 10000u);
    EXPECT_EQ(s.chain, "lightning");
    EXPECT_FALSE(s.commit);
    EXPECT_EQ(leaf_of<ComputeAction::Submit>(ok("compute", "submit", "r", "--max-sats", "0")).max_sats, 0u);
    auto w = leaf_of<ComputeAction::WorkerStart>(ok("compute", "worker-start"));
    EXPECT_EQ(w.cpu, 2u);
    EXPECT_EQ(w.ram, 4096u);
    EXPECT_EQ(w.rate, 1000u);
    EXPECT_FALSE(w.local);
    EXPECT_EQ(leaf_of<ComputeAction::WorkerStart>(ok("compute", "worker-start", "--cpu", "4294967295")).cpu,
              4294967295u);
    EXPECT_EQ(leaf_of<ModelAction::Pull>(ok("model", "pull", "abc")).timeout_secs, 300u);
    EXPECT_EQ(leaf_of<ModelAction::Pull>(ok("model", "pull", "abc", "--timeout-secs", "0")).timeout_secs, 0u);
    auto a = leaf_of<ModelAction::Acl>(ok("model", "acl", "abc"));
    EXPECT_EQ(a.action, "show");
    EXPECT_FALSE(a.peer);
    EXPECT_EQ(leaf_of<ModelAction::Acl>(ok("model", "acl", "abc", "--action", "delete")).action, "delete");
    auto q = leaf_of<ModelAction::Search>(ok("model", "search"));
    EXPECT_FALSE(q.query || q.architecture || q.quantization || q.format || q.min_params || q.max_params);
    EXPECT_EQ(leaf_of<ModelAction::Search>(ok("model", "search", "-q", "llama")).query, "llama");
    EXPECT_EQ(leaf_of<ModelAction::Search>(ok("model", "search", "--query", "llama")).query, "llama");
    auto add = std::get<Add>(ok("add", "some/path").command);
    EXPECT_EQ(add.path, Path("some/path"));
    EXPECT_FALSE(add.name);
    EXPECT_EQ(add.description, "");
    auto art = leaf_of<ComputeAction::DownloadArtifact>(ok("compute", "download-artifact", "7", "dist/app.tar.gz"));
    EXPECT_EQ(art.name, "dist/app.tar.gz");
    EXPECT_FALSE(art.out);
}

TEST(CliGrammar, SecretsTakeTheRepositoryFirst) {
    auto s = std::get<Secrets>(ok("secrets", "web", "set", "KEY").command);
    EXPECT_EQ(s.repo, "web");
    auto set = std::get<SecretsAction::Set>(s.action.leaf);
    EXPECT_EQ(set.key, "KEY");
    EXPECT_FALSE(set.value);
    EXPECT_FALSE(set.from_file);
    auto f = std::get<SecretsAction::Set>(std::get<Secrets>(ok("secrets", "myrepo", "set", "KEY_A", "--from-file", "f")
                                                               .command)
                                              .action.leaf);
    EXPECT_EQ(f.from_file, Path("f"));
    EXPECT_FALSE(f.value);
    EXPECT_EQ(status_of(std::vector<const char*>{"secrets", "web", "set", "KEY", "v", "--from-file", "f"}), 2);
    EXPECT_EQ(status_of(std::vector<const char*>{"secrets", "set", "KEY"}), 2);
}

TEST(CliGrammar, FieldlessLeaves) {
    EXPECT_TRUE(std::holds_alternative<PeerAction::Info>(std::get<PeerAction>(ok("peer", "info").command).leaf));
    EXPECT_TRUE(std::holds_alternative<WorkflowAction::Runs>(std::get<WorkflowAction>(ok("workflow", "runs").command).leaf));
    EXPECT_TRUE(std::holds_alternative<NameAction::Show>(std::get<NameAction>(ok("name", "show").command).leaf));
}

TEST(CliGrammar, UsageErrorsEndWithStatus2) {
    for (auto args : std::vector<std::vector<const char*>>{
             {},
             {"name"},
             {"compute"},
             {"secrets"},
             {"secrets", "web"},
             {"nope"},
             {"list", "extra"},
             {"llm", "run"},
             {"llm", "run", "--model", "m", "--max-tokens", "abc"},
             {"llm", "run", "--model", "m", "--temperature", "warm"},
             {"llm", "run", "--model", "m", "--timeout", "-1"},
             {"compute", "submit", "r", "--max-sats", "-1"},
             {"compute", "worker-start", "--cpu", "4294967296"},
             {"compute", "evm-keystore-create", "--path", "k.json", "--password-file", "p.txt", "--key-file", "s.hex",
              "--generate"},
             {"compute", "wallet", "base"},
             {"compute", "offers", "extra"},
             {"--max-sats", "5", "compute", "submit", "r"},
             {"daemon", "-V"},
             {"model", "info"},
             {"list", "add"},
             {"help", "nope"},
             {"--config", "x"},
         }) {
        EXPECT_EQ(status_of(args), 2) << (args.empty() ? "(none)" : args.front());
    }
    EXPECT_NO_FATAL_FAILURE(ok("compute", "evm-keystore-create", "--path", "k.json", "--password-file", "p.txt"));
}

TEST(CliGrammar, HelpAndVersionEndWithStatus0) {
    for (auto args : std::vector<std::vector<const char*>>{
             {"-h"}, {"--help"}, {"help"}, {"help", "daemon"}, {"help", "compute", "submit"}, {"compute", "help", "submit"},
             {"secrets", "web", "help"}, {"secrets", "web", "help", "set"}, {"secrets", "web", "set", "--help"}, {"compute", "submit", "-h"}, {"-V"}, {"--version"}}) {
        EXPECT_EQ(status_of(args), 0) << args.front();
    }
}

}  // namespace
}  // namespace marrowfen::cli
