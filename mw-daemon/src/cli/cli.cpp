#include "cli/cli.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "grammar.hpp"
#include "commands/run_command.hpp"

namespace marrowfen::cli {

std::string command_name(const char* argv0) {
    if (!argv0) return "marrowfen";
    std::string_view s(argv0);
    auto slash = s.rfind('/');
    auto last = slash == std::string_view::npos ? s : s.substr(slash + 1);
    return last == "mrwn" ? "mrwn" : "marrowfen";
}

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

int finish(const commands::Outcome& outcome) {
    if (outcome) return *outcome;
    const auto& e = outcome.error();
    fmt::print(stderr, "Error: {}\n", e.message);
    if (!e.causes.empty()) {
        fmt::print(stderr, "\nCaused by:\n");
        for (size_t i = 0; i < e.causes.size(); ++i) fmt::print(stderr, "    {}: {}\n", i, e.causes[i]);
    }
    return 1;
}

// The command the parse ended in: the deepest subcommand chosen.
const CLI::App* chosen(const Grammar& g) {
    const CLI::App* cur = g.root.get();
    for (auto subs = cur->get_subcommands(); !subs.empty(); subs = cur->get_subcommands()) cur = subs.front();
    return cur;
}

int usage_error(const Grammar& g, const CLI::App& app, std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, render_usage(g, app));
    return 2;
}

int help_to_stderr(const Grammar& g, const CLI::App& app) {
    std::fflush(stdout);
    fmt::print(stderr, "{}", render_help(g, app));
    return 2;
}

// `help [COMMAND]...`: the help of the named command below `from`.
int help_subcommand(const Grammar& g, const HelpRequest& h) {
    const CLI::App* cur = h.from;
    for (const auto& name : h.path) {
        const CLI::App* next = nullptr;
        for (const auto* sub : cur->get_subcommands([](const CLI::App*) { return true; }))
            if (sub->get_name() == name) next = sub;
        if (!next) return usage_error(g, *cur, fmt::format("unrecognized subcommand '{}'", name));
        cur = next;
    }
    fmt::print("{}", render_help(g, *cur));
    return 0;
}

int dispatch(const Cli& c, const commands::NodeStarter& start_node) {
    using namespace commands;
    return finish(std::visit(
        Overload{
            [&](const Daemon& a) { return daemon(c, a, start_node); },
            [&](const Init& a) { return init(a); },
            [&](const Id&) { return id(); },
            [&](const NameAction& a) { return name(c, a); },
            [&](const Add& a) { return add(c, a); },
            [&](const List&) { return list(c); },
            [&](const Remove& a) { return remove(c, a); },
            [&](const Status&) { return status(c); },
            [&](const ComputeAction& a) { return compute(c, a); },
            [&](const BlobAction& a) { return blob(c, a); },
            [&](const CollectionAction& a) { return collection(c, a); },
            [&](const PeerAction& a) { return peer(c, a); },
            [&](const AclAction& a) { return acl(c, a); },
            [&](const MrAction& a) { return mr(c, a); },
            [&](const ModelAction& a) { return model(c, a); },
            [&](const LlmAction& a) { return llm(c, a); },
            [&](const WorkflowAction& a) { return workflow(c, a); },
            [&](const Secrets& a) { return secrets(c, a); },
            [&](const CacheAction& a) { return cache(c, a); },
            [&](const Login&) { return login(c); },
        },
        c.command));
}

size_t own_argument_count(const CLI::App& app) {
    size_t n = 0;
    for (const auto* o : app.get_options()) n += o->count();
    return n;
}

}  // namespace

std::variant<Cli, int> parse(int argc, char** argv) {
    auto g = build_grammar(command_name(argc > 0 ? argv[0] : nullptr));
    if (argc <= 1) return help_to_stderr(*g, *g->root);
    try {
        g->root->parse(argc, argv);
    } catch (const HelpRequest& h) {
        return help_subcommand(*g, h);
    } catch (const CLI::CallForHelp&) {
        fmt::print("{}", render_help(*g, *chosen(*g)));
        return 0;
    } catch (const CLI::CallForVersion& v) {
        fmt::print("{}\n", v.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage_error(*g, *chosen(*g), e.what());
    }
    const CLI::App* cmd = chosen(*g);
    if (g->is_group(cmd)) {
        // A group given nothing at all shows its help; with other arguments it is a usage error.
        if (own_argument_count(*cmd) == 0) return help_to_stderr(*g, *cmd);
        return usage_error(*g, *cmd, "a subcommand is required but one was not provided");
    }
    auto leaf = g->leaves.find(cmd);
    if (leaf == g->leaves.end())
        return usage_error(*g, *cmd, fmt::format("the subcommand '{}' wasn't recognized", cmd->get_name()));
    return Cli{leaf->second(), g->config, g->identity};
}

int run(int argc, char** argv, const commands::NodeStarter& start_node) {
    auto parsed = parse(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    return dispatch(std::get<Cli>(parsed), start_node);
}

}  // namespace marrowfen::cli
