#pragma once
// A plain error value with a chain of causes, for the outer layers (commands, handlers) that wrap
// library errors with a line of context.
#include <string>
#include <utility>
#include <vector>

namespace mw_core {

struct ContextError {
    std::string message;
    std::vector<std::string> causes;  // outermost first, after `message`

    ContextError() = default;
    explicit ContextError(std::string msg) : message(std::move(msg)) {}

    // Wraps this error under a new top-level message.
    [[nodiscard]] ContextError context(std::string outer) const {
        ContextError e(std::move(outer));
        e.causes.reserve(causes.size() + 1);
        e.causes.push_back(message);
        e.causes.insert(e.causes.end(), causes.begin(), causes.end());
        return e;
    }
};

}  // namespace mw_core
