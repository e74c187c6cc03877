/*
 * Renders the help page and the usage line from the CLI11 tree. render_help collects rows for
 * commands, arguments and options, then prints each section that has rows, with its left column
 * padded to one width. The helpers decide the order of the options and the text on either side of
 * a row. The labels and default texts are those set while the tree was built, and the tree is only
 * read.
 */
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "grammar.hpp"

namespace marrowfen::cli {

namespace {

// Walks up to the root, putting each parent's name in front, as in "mrwn compute submit".
std::string command_path(const CLI::App& app) {
    std::string path = app.get_name();
    for (auto* p = app.get_parent(); p; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
}

bool is_global(const CLI::Option* o) {
    auto n = o->get_name();
    return n == "--config" || n == "--identity";
}

// The command's own options in declaration order, then the global ones, help and version.
std::vector<const CLI::Option*> options_in_help_order(const CLI::App& app) {
    std::vector<const CLI::Option*> own, global;
    for (const auto* o : app.get_options()) {
        // A command without a version flag has a null pointer there, which matches no option.
        if (o->get_positional() || o == app.get_help_ptr() || o == app.get_version_ptr()) continue;
        (is_global(o) ? global : own).push_back(o);
    }
    own.insert(own.end(), global.begin(), global.end());
    if (app.get_help_ptr()) own.push_back(app.get_help_ptr());
    if (app.get_version_ptr()) own.push_back(app.get_version_ptr());
    return own;
}

std::string option_left(const CLI::Option* o) {
    // Four spaces stand in for "-q, " so that the long names line up. The option must have a long
    // name, since front() on an empty list is undefined.
    std::string s = o->get_snames().empty() ? "    " : "-" + o->get_snames().front() + ", ";
    s += "--" + o->get_lnames().front();
    if (!o->get_option_text().empty() && o->get_type_size_max() != 0) s += " " + o->get_option_text();
    return s;
}

std::string with_default(const CLI::Option* o) {
    std::string d = o->get_description();
    // A type size of 0 marks a flag, which takes no value.
    bool flag = o->get_type_size_max() == 0;
    if (!flag && !o->get_default_str().empty()) d += " [default: " + o->get_default_str() + "]";
    return d;
}

}  // namespace

std::string render_usage(const Grammar& g, const CLI::App& app) {
    std::string u = "Usage: " + command_path(app) + " [OPTIONS]";
    for (const auto* o : app.get_options()) {
        if (!o->get_positional() && o->get_required()) u += " --" + o->get_lnames().front() + " " + o->get_option_text();
    }
    for (const auto* o : app.get_options()) {
        if (o->get_positional()) u += " " + o->get_option_text();
    }
    if (g.is_group(&app)) u += " <COMMAND>";
    return u;
}

std::string render_help(const Grammar& g, const CLI::App& app) {
    std::vector<std::pair<std::string, std::string>> commands, arguments, options;
    // The filter is needed to list all declared subcommands; without an argument CLI11 returns
    // only those matched in the parse.
    for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.emplace_back(sub->get_name(), sub->get_description());
    for (const auto* o : app.get_options()) {
        if (o->get_positional()) arguments.emplace_back(o->get_option_text(), with_default(o));
    }
    for (const auto* o : options_in_help_order(app)) options.emplace_back(option_left(o), with_default(o));


    std::string out;
    if (!app.get_description().empty()) out += app.get_description() + "\n\n";
    out += render_usage(g, app) + "\n";
    auto section = [&](const char* title, const auto& rows) {
        if (rows.empty()) return;
        size_t width = 0;
        // Counted in bytes and per section, so one long option does not widen the command list.
        for (const auto& [left, _] : rows) width = std::max(width, left.size());
        out += fmt::format("\n{}:\n", title);
        for (const auto& [left, right] : rows) {
            out += fmt::format("  {:<{}}  {}", left, width, right);
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += "\n";
        }
    };
    section("Commands", commands);
    section("Arguments", arguments);
    section("Options", options);
    if (!app.get_footer().empty()) out += "\n" + app.get_footer() + "\n";
    return out;
}

}  // namespace marrowfen::cli
