// Commands whose subsystems are not part of this build yet: they parse, then say so.
#include <fmt/core.h>

#include "common.hpp"

namespace marrowfen::commands {

namespace {
Outcome not_available(std::string_view command, std::string_view missing) {
    return fail(fmt::format("`marrowfen {}` is not available in this build: {} is not built yet", command, missing));
}
}  // namespace

Outcome collection(const Cli&, const cli::CollectionAction&) {
    return not_available("collection", "the collection store");
}

}  // namespace marrowfen::commands
