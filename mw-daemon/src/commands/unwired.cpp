// Commands whose subsystems are not part of this build yet: they parse, then say so.
#include <fmt/core.h>

#include "common.hpp"

namespace marrowfen::commands {

namespace {
Outcome not_available(std::string_view command, std::string_view missing) {
    return fail(fmt::format("`marrowfen {}` is not available in this build: {} is not built yet", command, missing));
}
}  // namespace

Outcome blob(const Cli&, const cli::BlobAction&) { return not_available("blob", "the blob store"); }
Outcome collection(const Cli&, const cli::CollectionAction&) {
    return not_available("collection", "the collection store");
}
Outcome model(const Cli&, const cli::ModelAction&) { return not_available("model", "the model client"); }
Outcome llm(const Cli&, const cli::LlmAction&) { return not_available("llm", "the inference client"); }
Outcome cache(const Cli&, const cli::CacheAction&) { return not_available("cache", "the cache client"); }

}  // namespace marrowfen::commands
