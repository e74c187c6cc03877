#pragma once
// Our own client of the Docker Engine API: HTTP/1.1 over the engine's Unix socket, one connection
// per request. The client asks for API version 1.47 and negotiates down, as Docker's own clients
// do, to the engine's version when the engine is older (Debian's engine speaks 1.41 and refuses
// newer paths); it keeps 1.47 where the engine offers it or more.
//
// The request time-out bounds each step of a request (connect, send, every read), not the whole
// request: a pull of a large image goes on while progress arrives, and the wait for a container
// has no time-out of its own, since the job's time limit bounds it.
//
// Copies share the connection settings and the negotiated version. Call the asynchronous methods
// from coroutines on any executor.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mw_core/failure.hpp"
#include "mw_runner/usage_sampling.hpp"

namespace mw_compute::runner {

namespace asio = boost::asio;

// A failure of the engine or of the way to it. The code is the engine's HTTP status, 0 when the
// request never got an answer (no socket, a cut connection, a time-out, a stream error report).
using DockerError = mw_core::Failure<unsigned>;

template <class T>
using DockerResult = std::expected<T, DockerError>;

struct EngineVersion {
    std::string version;          // "Version"
    std::string api_version;      // "ApiVersion"
    std::string min_api_version;  // "MinAPIVersion"
};

struct RegistryLogin {
    std::string username;
    std::string password;
};

// One progress report of an image pull that carries a status.
struct PullProgress {
    std::string status;
    std::string id;
};

// The engine's answer to a container wait.
struct WaitExit {
    int64_t status_code = 0;
    std::string error;  // "Error.Message", empty when none
};

struct ContainerInfo {
    std::string id;
    std::string name;
    std::string status;  // "State.Status": created, running, exited, …
    bool running = false;
    int64_t exit_code = 0;
    std::string health;  // "State.Health.Status", empty without a health record
    // Limits as the engine recorded them ("HostConfig").
    int64_t memory = 0;
    int64_t nano_cpus = 0;
    int64_t pids_limit = 0;
    std::string network_mode;
    std::string created;  // "Created", RFC 3339
    std::string raw_json;
};

struct NetworkInfo {
    std::string id;
    std::string name;
    bool internal = false;
    std::string created;                  // "Created", RFC 3339
    std::vector<std::string> containers;  // keys of "Containers": container ids
};

class DockerClient {
public:
    static constexpr std::string_view kApiVersion = "1.47";
    static constexpr std::chrono::seconds kRequestTimeout{120};

    // Fails when `socket_path` does not name a Unix socket; nothing is sent yet.
    static std::expected<DockerClient, DockerError> connect(std::string socket_path,
                                                            std::chrono::milliseconds timeout = kRequestTimeout,
                                                            std::string api_version = std::string(kApiVersion));

    const std::string& socket_path() const;
    // The version used for requests: the asked one until negotiation, the agreed one after.
    std::string api_version() const;

    // GET /version (unversioned, so any engine answers); negotiates the version as a side effect.
    asio::awaitable<DockerResult<EngineVersion>> version();

    // POST /images/create?fromImage=…; `on_progress` sees every report with a status. An error
    // report in the stream fails the pull with its message.
    asio::awaitable<DockerResult<void>> pull_image(std::string image, std::optional<RegistryLogin> login,
                                                   std::function<void(const PullProgress&)> on_progress = {});

    // POST /containers/create?name=…, `body_json` as built by the caller; gives the new id.
    asio::awaitable<DockerResult<std::string>> create_container(std::string name, std::string body_json);
    asio::awaitable<DockerResult<void>> start_container(std::string id);
    // POST /containers/{id}/wait; waits as long as the container runs. A wait whose answer ends
    // before its report fails with "container wait stream ended unexpectedly".
    asio::awaitable<DockerResult<WaitExit>> wait_container(std::string id);
    asio::awaitable<DockerResult<ContainerInfo>> inspect_container(std::string id);
    // GET /containers/{id}/logs: one text per log record, standard output and error together.
    asio::awaitable<DockerResult<std::vector<std::string>>> container_logs(std::string id, unsigned tail);
    // GET /containers/{id}/stats?stream=false&one-shot=true (one-shot only where the API has it).
    asio::awaitable<DockerResult<StatsReport>> stats_once(std::string id);
    // Empty `signal`: the engine's default (SIGKILL).
    asio::awaitable<DockerResult<void>> kill_container(std::string id, std::string signal = {});
    asio::awaitable<DockerResult<void>> stop_container(std::string id, unsigned grace_secs);
    asio::awaitable<DockerResult<void>> remove_container(std::string id, bool force, bool volumes, bool link);

    asio::awaitable<DockerResult<NetworkInfo>> inspect_network(std::string name);
    // POST /networks/create with `body_json`; gives the new id.
    asio::awaitable<DockerResult<std::string>> create_network(std::string body_json);
    asio::awaitable<DockerResult<void>> remove_network(std::string name);

    struct Shared;

private:
    explicit DockerClient(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<Shared> s_;
};

// The lower of two API versions written "major.minor" (a text that does not parse loses).
std::string lower_api_version(std::string_view a, std::string_view b);

// Splits an engine log answer into its records: the multiplexed form (8-byte frame headers) when
// the bytes have it, else the whole answer as one record (a container with a terminal).
std::vector<std::string> demux_log_stream(std::string_view bytes);

}  // namespace mw_compute::runner
