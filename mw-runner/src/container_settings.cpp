/*
 * Turns a job's container settings into Docker's terms and makes the engine calls that accompany a
 * container. The bind list comes from checks on text alone, with no engine involved; the pull, the
 * sampler and the log tail are coroutines over DockerClient. The sampler keeps its running state
 * to itself and copies the peaks to the shared PeakCell, whose stop flag ends it. Bind and pull
 * failures are returned as errors, while the sampler just ends and the log tail comes back empty.
 */
#include "container_settings.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mw_core/log.hpp"
#include "runner_log.hpp"

namespace mw_compute::runner {

namespace log = mw_core::log;

HostPortBinding loopback_port_binding(uint16_t port) { return {"127.0.0.1", std::to_string(port)}; }

// Demanding a letter or digit first rules out "/data", "./data" and "~". With no colon allowed, a
// name cannot add fields to the bind string it is put into.
bool valid_volume_source(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(text[0])) return false;
    for (char c : text.substr(1))
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Stops at the first volume that breaks a rule, so the caller gets either the complete list or one
// error.
std::expected<std::vector<std::string>, mw_core::ContextError> build_container_binds(
    const std::filesystem::path& workspace, const std::filesystem::path& job_dir,
    const std::vector<job::JobVolume>& volumes, const std::vector<std::string>& allowed_volumes) {
    std::vector<std::string> binds = {workspace.string() + ":/workspace:rw", job_dir.string() + ":/job:rw"};
    for (const auto& v : volumes) {
        // ".." is searched as plain text, so "/a..b" is refused too. The length check refuses a
        // lone "/".
        if (v.target.size() < 2 || v.target[0] != '/' || v.target.find("..") != std::string::npos)
            return std::unexpected(mw_core::ContextError("container volume target " + quoted_text(v.target) +
                                                         " is not an absolute container path"));
        const char* mode = v.read_only ? "ro" : "rw";
        // Without a source the bind is the bare target, which has no field for a mode.
        if (!v.source) {
            if (v.read_only)
                return std::unexpected(
                    mw_core::ContextError("container volume " + v.target + " cannot be read-only without a source"));
            binds.push_back(v.target);
            continue;
        }
        if (!valid_volume_source(*v.source))
            return std::unexpected(
                mw_core::ContextError("container volume source " + quoted_text(*v.source) + " is not a named volume"));
        if (!v.read_only)
            return std::unexpected(mw_core::ContextError("container volume source " + quoted_text(*v.source) +
                                                         " is a named volume of the worker and can only be mounted "
                                                         "read-only"));
        if (std::find(allowed_volumes.begin(), allowed_volumes.end(), *v.source) == allowed_volumes.end())
            return std::unexpected(mw_core::ContextError("container volume source " + quoted_text(*v.source) +
                                                         " is not a volume this worker allows"));
        // The checks above let only read-only volumes get here, so the mode is "ro": source
        // "cache" on "/cache" gives "cache:/cache:ro".
        binds.push_back(*v.source + ":" + v.target + ":" + mode);
    }
    return binds;
}

// `image` and `login` are the coroutine's own copies, but `docker` is a reference and must outlive
// the pull.
asio::awaitable<std::expected<void, mw_core::ContextError>> pull_docker_image(DockerClient& docker, std::string image,
                                                                        std::optional<RegistryLogin> login) {
    log::info(kRunnerTarget, "Pulling Docker image: {}", log_text(image));
    std::function<void(const PullProgress&)> progress = [](const PullProgress& p) {
        log::debug(kRunnerTarget, "Pull: {}", log_text(p.status));
    };
    auto r = co_await docker.pull_image(image, std::move(login), progress);
    if (!r) co_return std::unexpected(mw_core::ContextError("failed to pull image " + image + ": " + r.error().message));
    log::info(kRunnerTarget, "Image {} pulled successfully", log_text(image));
    co_return std::expected<void, mw_core::ContextError>{};
}

// Client, id and cell are held by value, so the task may outlive the code that started it.
asio::awaitable<void> sample_container_peaks(DockerClient docker, std::string container_id,
                                             std::shared_ptr<PeakCell> cell) {
    ContainerPeakStats stats;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cell->stop) {
        auto report = co_await docker.stats_once(container_id);
        // The flag is read again because the request takes time, and a report that arrives after
        // the stop must not be stored.
        if (!report || cell->stop) co_return;
        stats.observe(*report);
        // Stored after every report, so an early end keeps the peaks found so far.
        cell->store(stats);
        // The pause starts after the answer, so the period is 500 ms plus the request's own time.
        timer.expires_after(std::chrono::milliseconds(500));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<std::string> container_log_tail(DockerClient& docker, std::string container_id) {
    auto records = co_await docker.container_logs(container_id, 20);
    std::string buf;
    if (records)
        for (auto& r : *records) buf += r;
    // The first 2000 characters: count UTF-8 lead bytes, never cut inside a sequence.
    size_t chars = 0, i = 0;
    // Stops at the lead byte of character 2001, when `i` is the byte length of the first 2000 with
    // their continuation bytes. A shorter text runs to its end and is left whole.
    for (; i < buf.size(); ++i) {
        if ((static_cast<unsigned char>(buf[i]) & 0xC0) != 0x80) {
            if (chars == 2000) break;
            ++chars;
        }
    }
    buf.resize(i);
    co_return buf;
}

}  // namespace mw_compute::runner
