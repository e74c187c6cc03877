// The model and llm commands: calls to the daemon's model routes, and streamed completions.
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/core.h>

#include "http.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/utf8.hpp"

namespace marrowfen::commands {

namespace {

using nlohmann::json;
using client::encode_query;
using client::encode_segment;
using M = cli::ModelAction;

std::string model_path(const std::string& id, std::string_view tail = {}) {
    return "/api/models/" + encode_segment(id) + std::string(tail);
}

std::string json_text(const json& j, std::string_view key) {
    if (!j.is_object() || !j.contains(key)) return "?";
    return j.at(std::string(key)).dump();
}

Outcome publish(const mw_core::Config& config, const M::Publish& a) {
    json body = {{"collection_id", a.collection_id}};
    MW_CMD_TRY(answer, call_daemon(config, Call::post("/api/models/publish", body.dump())));
    auto j = loose_json(answer.body);
    fmt::print("Model published:\n  Name:  {}\n  Arch:  {}\n  Params: {}\n  Manifest: {}\n", text_of(j, "name"),
               text_of(j, "architecture"), json_text(j, "parameter_count"), text_of(j, "manifest_id"));
    return 0;
}

Outcome search(const mw_core::Config& config, const M::Search& a) {
    std::string query;
    for (auto [key, value] : {std::pair{"text", &a.query}, {"architecture", &a.architecture},
                              {"quantization", &a.quantization}, {"format", &a.format},
                              {"min_params", &a.min_params}, {"max_params", &a.max_params}}) {
        if (*value) query += std::string(query.empty() ? "?" : "&") + key + "=" + encode_query(**value);
    }
    MW_CMD_TRY(answer, call_daemon(config, Call::get("/api/models/search" + query)));
    auto j = loose_json(answer.body);
    if (!j.is_array() || j.empty()) {
        fmt::print("No models found\n");
        return 0;
    }
    fmt::print("{:<24} {:<10} {:<12} {:<10} {:<6}\n", "NAME", "ARCH", "PARAMS", "FORMAT", "LOCAL");
    for (const auto& m : j)
        fmt::print("{:<24} {:<10} {:<12} {:<10} {:<6}\n", text_of(m, "name"), text_of(m, "architecture"),
                   json_text(m, "parameter_count"), text_of(m, "format"), flag_of(m, "local") ? "true" : "false");
    return 0;
}

Outcome info(const mw_core::Config& config, const M::Info& a) {
    MW_CMD_TRY(answer, call_daemon(config, Call::get(model_path(a.id))));
    auto j = loose_json(answer.body);
    fmt::print("Model {}\n  Manifest: {}\n  Owner: {}\n  Size: {}\n", string_of(j, "name").value_or(a.id),
               text_of(j, "manifest_id"), text_of(j, "owner"), json_text(j, "total_size"));
    if (j.is_object() && j.contains("shards") && j["shards"].is_array()) {
        fmt::print("  Shards: {}\n", j["shards"].size());
        for (const auto& s : j["shards"])
            fmt::print("    {} ({} pieces, {} bytes)\n", text_of(s, "base"), json_text(s, "pieces"), json_text(s, "size"));
    }
    return 0;
}

Outcome pull(const mw_core::Config& config, const M::Pull& a) {
    MW_CMD_TRY(started, call_daemon(config, Call::post(model_path(a.id, "/pull"))));
    (void)started;
    using clock = std::chrono::steady_clock;
    // A timeout too large for the clock waits without end.
    auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - clock::now()).count();
    auto deadline = a.timeout_secs >= static_cast<uint64_t>(max_secs) ? clock::time_point::max()
                                                                      : clock::now() + std::chrono::seconds(a.timeout_secs);
    client::DaemonClient http;
    auto url = client::daemon_base_url(config) + model_path(a.id);
    for (;;) {
        auto status = http.get(url);
        if (status && status->ok() && !served(*status, false)) return not_served(Call::get(model_path(a.id)));
        if (!status || !status->ok()) {
            fmt::print("  waiting for manifest...\n");
        } else {
            auto j = loose_json(status->body);
            auto present = count_of(j, "blobs_present"), total = count_of(j, "blobs_total");
            if (flag_of(j, "local") && present >= total) {
                fmt::print("Model {} pulled ({}/{} blobs)\n", string_of(j, "name").value_or(a.id), present, total);
                return 0;
            }
            fmt::print("  fetching weights... ({}/{} blobs)\n", present, total);
        }
        std::fflush(stdout);
        if (clock::now() >= deadline) {
            fmt::print(stderr, "Timed out waiting for model {}\n", a.id);
            return refuse();
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

Outcome model_acl(const mw_core::Config& config, const M::Acl& a) {
    static constexpr std::string_view actions[] = {"show", "open", "restrict", "grant", "revoke"};
    if (std::find(std::begin(actions), std::end(actions), a.action) == std::end(actions)) {
        fmt::print(stderr, "Unknown acl action {}; want show, restrict, open, grant, or revoke\n", a.action);
        return refuse();
    }
    if ((a.action == "grant" || a.action == "revoke") && !a.peer) {
        fmt::print(stderr, "{} needs --peer <peer-id>\n", a.action);
        return refuse();
    }
    if (a.action == "show") {
        MW_CMD_TRY(answer, call_daemon(config, Call::get(model_path(a.id, "/acl")), {}, false));
        auto j = loose_json(answer.body);
        if (!flag_of(j, "restricted")) {
            fmt::print("Model {} is open to the cluster.\n", a.id);
            return 0;
        }
        fmt::print("Model {} is restricted.\n", a.id);
        if (j.contains("grants") && j["grants"].is_array()) {
            if (j["grants"].empty()) fmt::print("  No grants (owner only).\n");
            for (const auto& g : j["grants"])
                if (g.is_string()) fmt::print("  Granted: {}\n", g.get<std::string>());
        }
        return 0;
    }
    json body = {{"action", a.action}, {"peer_id", a.peer ? json(*a.peer) : json(nullptr)}};
    MW_CMD_TRY(answer, call_daemon(config, Call::post(model_path(a.id, "/acl"), body.dump()), {}, false));
    auto j = loose_json(answer.body);
    fmt::print("Model {} updated ({}); restricted: {}.\n", a.id, a.action, flag_of(j, "restricted") ? "true" : "false");
    return 0;
}

void print_missing_weights(const json& j, const std::string& model) {
    fmt::print(stderr, "Model weights are not all local ({} blobs missing); run `marrowfen model pull {}` first\n",
               count_of(j, "missing_blobs"), model);
}

// Reads the server-sent events of a streamed completion and prints its chunks as they come.
class CompletionStream {
public:
    explicit CompletionStream(std::string model) : model_(std::move(model)) {}

    // False once the command must end with status 1 (its message is printed).
    bool feed(std::string_view bytes) {
        pending_bytes_.append(bytes);
        // Decode only whole characters; a split one waits for its last bytes.
        size_t whole = complete_prefix(pending_bytes_);
        buffer_ += mw_core::utf8::lossy(std::string_view(pending_bytes_).substr(0, whole));
        pending_bytes_.erase(0, whole);
        for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (!on_line(line)) return false;
        }
        return true;
    }

    // At the end of the body; the command's outcome.
    Outcome finish() {
        if (!flush_event()) return refuse();
        if (!done_) {
            std::fflush(stdout);
            fmt::print(stderr, "Stream ended without a completion\n");
            return refuse();
        }
        if (printed_) fmt::print("\n");
        return 0;
    }

private:
    // The length of the longest prefix that does not end inside a UTF-8 sequence.
    static size_t complete_prefix(const std::string& s) {
        size_t n = s.size();
        for (size_t back = 1; back <= 3 && back <= n; ++back) {
            auto c = static_cast<unsigned char>(s[n - back]);
            if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
            size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return need > back ? n - back : n;
        }
        return n;
    }

    bool on_line(const std::string& line) {
        if (line.empty()) return flush_event();
        if (line.starts_with(":")) return true;
        if (line.starts_with("data:")) {
            auto rest = line.substr(5);
            size_t i = rest.find_first_not_of(" \t");
            data_.push_back(i == std::string::npos ? std::string() : rest.substr(i));
        }
        return true;
    }

    bool flush_event() {
        if (data_.empty()) return true;
        std::string text;
        for (size_t i = 0; i < data_.size(); ++i) text += (i ? "\n" : "") + data_[i];
        data_.clear();
        bool ok = dispatch(text);
        std::fflush(stdout);
        return ok;
    }

    bool dispatch(const std::string& text) {
        auto j = json::parse(text, nullptr, false);
        if (j.is_discarded()) return true;
        if (auto chunk = string_of(j, "chunk")) {
            fmt::print("{}", *chunk);
            printed_ = true;
            return true;
        }
        if (j.is_object() && j.contains("done")) {
            done_ = true;
            if (j["done"].is_object() && flag_of(j["done"], "truncated")) {
                std::fflush(stdout);
                fmt::print(stderr, "warning: completion truncated at the daemon output limit\n");
            }
            return true;
        }
        if (auto err = string_of(j, "error")) {
            std::fflush(stdout);
            fmt::print(stderr, "Inference failed: {}\n", *err);
            return false;
        }
        if (string_of(j, "status") == "fetching") {
            std::fflush(stdout);
            print_missing_weights(j, model_);
            return false;
        }
        return true;
    }

    std::string model_;
    std::string pending_bytes_, buffer_;
    std::vector<std::string> data_;
    bool done_ = false, printed_ = false;
};

Outcome llm_run(const mw_core::Config& config, const cli::LlmAction::Run& a) {
    std::string prompt;
    if (a.prompt) {
        prompt = *a.prompt;
    } else if (a.prompt_file) {
        auto text = mw_core::fs::read_file(*a.prompt_file);
        if (!text || !mw_core::utf8::is_valid(*text)) {
            fmt::print(stderr, "Failed to read prompt file: {}\n",
                       text ? std::string("stream did not contain valid UTF-8") : mw_core::fs::describe(text.error()));
            return refuse();
        }
        prompt = std::move(*text);
    } else {
        fmt::print(stderr, "Provide --prompt or --prompt-file\n");
        return refuse();
    }
    json body = {{"prompt", prompt}, {"timeout_secs", a.timeout}};
    if (a.max_tokens) body["max_tokens"] = *a.max_tokens;
    if (a.temperature) body["temperature"] = *a.temperature;
    if (a.system) body["system"] = *a.system;

    if (!a.stream) {
        MW_CMD_TRY(answer, call_daemon(config, Call::post(model_path(a.model, "/infer"), body.dump())));
        auto j = loose_json(answer.body);
        if (string_of(j, "status") == "fetching") {
            print_missing_weights(j, a.model);
            return refuse();
        }
        if (flag_of(j, "proxied")) fmt::print(stderr, "served remotely by {}\n", string_of(j, "served_by").value_or("a peer"));
        auto completion = string_of(j, "completion");
        if (!completion) {
            fmt::print(stderr, "Daemon returned no completion: {}\n", j.dump());
            return refuse();
        }
        fmt::print("{}\n", *completion);
        return 0;
    }

    CompletionStream stream(a.model);
    bool stopped = false;
    auto url = client::daemon_base_url(config) + model_path(a.model, "/infer/stream");
    auto answer = client::DaemonClient().post_stream(url, body.dump(), [&](std::string_view bytes) {
        if (stream.feed(bytes)) return true;
        stopped = true;
        return false;
    });
    if (stopped) return refuse();
    if (!answer) {
        std::fflush(stdout);
        if (answer.error().code == client::DaemonClient::StreamFailure::AfterResponse) {
            fmt::print(stderr, "Stream failed: {}\n", answer.error().message);
        } else {
            fmt::print(stderr, "Failed to connect to daemon: {}\n", answer.error().message);
            fmt::print(stderr, "Make sure the daemon is running (marrowfen daemon)\n");
        }
        return refuse();
    }
    if (!answer->ok()) {
        std::fflush(stdout);
        auto detail = answer_error(*answer);
        if (detail.empty() && answer->status == 404) detail = missing_subject(model_path(a.model));
        fmt::print(stderr, "Failed: HTTP {}{}\n", client::status_text(answer->status), detail.empty() ? "" : ": " + detail);
        return refuse();
    }
    return stream.finish();
}

}  // namespace

Outcome model(const Cli& cli, const cli::ModelAction& action) {
    MW_CMD_TRY(config, config_for(cli));
    return std::visit(
        [&](const auto& leaf) -> Outcome {
            using T = std::decay_t<decltype(leaf)>;
            if constexpr (std::is_same_v<T, M::Publish>) return publish(config, leaf);
            else if constexpr (std::is_same_v<T, M::Search>) return search(config, leaf);
            else if constexpr (std::is_same_v<T, M::Info>) return info(config, leaf);
            else if constexpr (std::is_same_v<T, M::Pull>) return pull(config, leaf);
            else return model_acl(config, leaf);
        },
        action.leaf);
}

Outcome llm(const Cli& cli, const cli::LlmAction& action) {
    MW_CMD_TRY(config, config_for(cli));
    return llm_run(config, std::get<cli::LlmAction::Run>(action.leaf));
}

}  // namespace marrowfen::commands
