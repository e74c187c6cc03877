// Workflow `if:` conditions from repository files. Every text that parses must be written back
// into text that parses into the same tree; folding, guards and substitution must not fail.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mw_workflow/ifexpr.hpp"
#include "mw_workflow/ifexpr_eval.hpp"
#include "mw_workflow/ifexpr_shell.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool valid = mw_compute::ifexpr::is_valid(text);
    auto tree = mw_compute::ifexpr::parse_expr(mw_compute::ifexpr::unwrap(text));
    if (valid != tree.has_value()) std::abort();
    if (tree) {
        auto again = mw_compute::ifexpr::parse_expr(mw_compute::ifexpr::serialize(*tree));
        if (!again || !(*again == *tree)) std::abort();
    }
    namespace ie = mw_compute::ifexpr;
    ie::IfContext ctx;
    ctx.matrix["os"] = "it's \\ linux";
    ctx.steps["a"]["outcome"] = "success";
    (void)ie::eval(text, ctx);
    (void)ie::steps_refs(text);
    (void)ie::compile_shell_guard(ie::fold_constants(text));
    auto substituted = ie::substitute_roots_quoted(text, ctx, {"matrix", "steps"}, true);
    // A substituted reference becomes a literal, so a text that parsed still parses (unless the
    // reference sat inside a literal, which the substitution does not look into).
    if (valid && text.find_first_of("'\"") == std::string_view::npos && !ie::is_valid(substituted)) std::abort();
    return 0;
}
