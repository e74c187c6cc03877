#pragma once
// The language-model backend: a local model-runner program started once per request with the
// prompt in a file, its answer collected whole or passed on piece by piece as it is written.
// The request record and its limits come from the llm step (llm_step.hpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "mw_workflow/llm_step.hpp"
#include "mw_core/error.hpp"

namespace mw_compute::llm {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kDefaultBackend = "llama-cli";
inline constexpr std::string_view kBackendEnv = "MF_LLM_BACKEND";
// Bytes of standard output kept; more marks the answer truncated.
inline constexpr std::size_t kOutputCap = 262144;
// Standard error kept for the failure text, and the characters of it shown there.
inline constexpr std::size_t kStderrKept = 65536;
inline constexpr std::size_t kStderrShown = 500;
// Streamed answers: bytes per read of standard output, items waiting for the receiver.
inline constexpr std::size_t kStreamBlock = 4096;
inline constexpr std::size_t kStreamQueue = 32;

// `MF_LLM_BACKEND` when it is valid text and not blank, else the configured name when not
// blank, else "llama-cli"; trimmed either way.
std::string resolve_backend(const std::optional<std::string>& configured);

struct LlmOutcome {
    std::string completion;  // the first kOutputCap bytes of standard output, invalid bytes as U+FFFD
    std::string backend;
    bool truncated = false;
    uint64_t elapsed_ms = 0;
};

// How a run failed, for a caller that answers by it (the message is the same either way).
enum class RunFailure { Other, Start, Exited };
struct RunError : ContextError {
    RunFailure kind = RunFailure::Other;
    std::string ended;  // Exited: how, "exit status: 3" or "signal: 15 (SIGTERM)"

    RunError() = default;
    RunError(ContextError e, RunFailure k = RunFailure::Other, std::string how = {})
        : ContextError(std::move(e)), kind(k), ended(std::move(how)) {}
};

struct StreamItem {
    enum class Kind { Chunk, End, Error };
    Kind kind = Kind::Chunk;
    std::string text;         // Chunk: valid UTF-8, never empty; Error: the message
    bool truncated = false;   // End
    uint64_t elapsed_ms = 0;  // End

    static StreamItem chunk(std::string text) { return {Kind::Chunk, std::move(text), false, 0}; }
    static StreamItem end(bool truncated, uint64_t elapsed_ms) { return {Kind::End, {}, truncated, elapsed_ms}; }
    static StreamItem error(std::string message) { return {Kind::Error, std::move(message), false, 0}; }
};

// Turns a byte stream into whole UTF-8 text: a character split between two pushes comes out
// whole with the second, an invalid sequence as U+FFFD. At most 3 bytes wait between pushes.
class Utf8Chunker {
public:
    std::string push(std::string_view bytes);
    // What is still pending, each invalid or cut sequence as U+FFFD; empties the buffer.
    std::string finish();

private:
    std::string pending_;
};

// A started backend in its own process group. Dropping a handle whose child has not been
// reaped kills the whole group and reaps the child.
class BackendChild {
public:
    BackendChild(int pid, int out, int err) noexcept : pid_(pid), out_(out), err_(err) {}
    BackendChild(BackendChild&& o) noexcept;
    BackendChild& operator=(BackendChild&&) = delete;
    ~BackendChild();

    int pid() const noexcept { return pid_; }
    // Read ends of the child's standard output and error, handed over to the caller (-1 when
    // missing or already taken).
    int take_stdout() noexcept;
    int take_stderr() noexcept;
    // SIGKILL to every process of the group; nothing once the child is reaped, so a reused
    // process id is never hit.
    void kill_group() noexcept;
    // Waits for the child to end and collects its raw wait status.
    std::expected<int, std::error_code> reap() noexcept;
    bool reaped() const noexcept { return pid_ < 0; }

private:
    int pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Writes the prompt to "prompt.txt" in `work_dir` and starts the backend:
//   -m <model> -f <prompt file> -n <max_tokens> --temp <t> --no-display-prompt --no-warmup
//   [--system-prompt <system>]
// with standard input the null device and the daemon's working folder and environment.
std::expected<BackendChild, RunError> spawn_backend(const std::string& backend, const std::string& model_path,
                                                        const LlmRequest& request, const std::filesystem::path& work_dir);

// Runs the backend to its end (or its time-out, which kills its whole process group) and gives
// its answer. Output is capped while it is read.
Task<std::expected<LlmOutcome, RunError>> run_inference(std::string backend, std::string model_path, LlmRequest request,
                                                            std::filesystem::path work_dir);

// The receiving end of a streamed answer: any number of Chunk items, then one End or Error.
// A receiver that goes away stops the run and kills the backend.
class StreamReceiver {
public:
    struct Link;  // shared with the task that drives the stream
    explicit StreamReceiver(std::shared_ptr<Link> link) noexcept;
    StreamReceiver(StreamReceiver&&) noexcept;
    StreamReceiver& operator=(StreamReceiver&&) noexcept;
    ~StreamReceiver();

    // The next item, waiting for it; none after the last one. One caller at a time.
    Task<std::optional<StreamItem>> next();

private:
    void release() noexcept;
    std::shared_ptr<Link> link_;
    bool ended_ = false;
};

// Starts the backend and a task that feeds its output to the receiver as it arrives. Failures to
// start come back here; every later one travels as the stream's Error item.
Task<std::expected<StreamReceiver, RunError>> run_inference_stream(std::string backend, std::string model_path,
                                                                       LlmRequest request, std::filesystem::path work_dir);

}  // namespace mw_compute::llm
