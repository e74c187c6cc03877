#include "mw_runner/services.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "container_settings.hpp"
#include "mw_runner/engine_ledger.hpp"
#include "mw_runner/runner_limits.hpp"
#include "mw_core/log.hpp"
#include "port_json.hpp"
#include "runner_log.hpp"

namespace mw_compute::runner {

namespace log = mw_core::log;
using json = nlohmann::json;

std::string service_network_name(std::string_view job_id) {
    std::string n = "mf-svc-" + sanitize_container_name(job_id);
    if (n.size() > 48) n.resize(48);  // ASCII only: the name is cleaned to [A-Za-z0-9._-]
    return n;
}

std::string service_container_name(std::string_view job_id, std::string_view service_name) {
    return "mf-svc-" + sanitize_container_name(job_id) + "-" + sanitize_container_name(service_name);
}

asio::awaitable<void> ServiceSet::teardown(DockerClient& docker) const {
    // An object stays recorded until the engine confirms it gone, so a failed removal is retried
    // by the next start's sweep.
    auto settled = [](const DockerResult<void>& r) { return r || r.error().code == 404; };
    for (const auto& [name, id] : containers) {
        (void)co_await docker.stop_container(id, 5);
        auto removed = co_await docker.remove_container(id, true, true, false);
        log::info(kRunnerTarget, "Removed service container {} ({})", log_text(name), id);
        if (ledger && settled(removed)) ledger->forget_id(EngineObject::Container, docker.socket_path(), id);
    }
    auto gone = co_await docker.remove_network(network);
    if (ledger && settled(gone)) ledger->forget(EngineObject::Network, docker.socket_path(), network);
}

asio::awaitable<void> cleanup_stale_service_net(DockerClient& docker, std::string network) {
    auto info = co_await docker.inspect_network(network);
    if (!info) co_return;
    for (const auto& id : info->containers) (void)co_await docker.remove_container(id, true, true, false);
    (void)co_await docker.remove_network(network);
}

asio::awaitable<std::expected<void, mw_core::ContextError>> wait_service_healthy(DockerClient& docker, std::string name,
                                                                           std::string container_id,
                                                                           job::ServiceHealth health,
                                                                           HealthPolling polling) {
    // Unsigned arithmetic as documented; a huge interval wraps rather than overflowing.
    uint64_t budget = (health.interval_secs + health.timeout_secs) * uint64_t(health.retries) + polling.extra_budget_secs;
    auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto info = co_await docker.inspect_container(container_id);
        if (!info) co_return std::unexpected(mw_core::ContextError(info.error().message));
        if (info->health == "healthy") {
            log::info(kRunnerTarget, "Service {} is healthy", log_text(name));
            co_return std::expected<void, mw_core::ContextError>{};
        }
        if (info->health == "unhealthy") {
            auto tail = co_await container_log_tail(docker, container_id);
            co_return std::unexpected(mw_core::ContextError("service " + name + " unhealthy:\n" + tail));
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        if (uint64_t(elapsed.count()) >= budget) {
            auto tail = co_await container_log_tail(docker, container_id);
            co_return std::unexpected(mw_core::ContextError("service " + name + " never became healthy:\n" + tail));
        }
        timer.expires_after(polling.interval);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(mw_core::ContextError("service " + name + " health wait cancelled"));
    }
}

std::string service_container_body(const job::JobService& service, const std::string& network,
                                   const ServiceLimits& limits) {
    json env = json::array();
    for (const auto& [k, v] : service.env)
        if (valid_env_key(k)) env.push_back(k + "=" + v);
    json exposed = json::object(), bindings = json::object();
    add_container_ports(service.ports, exposed, bindings);
    json host = {{"PidsLimit", 512}};
    if (!bindings.empty()) host["PortBindings"] = bindings;
    if (limits.nano_cpus > 0) host["NanoCpus"] = limits.nano_cpus;
    if (limits.memory_bytes > 0) host["Memory"] = limits.memory_bytes;
    json body = {{"Image", service.image}, {"Env", env}};
    if (!exposed.empty()) body["ExposedPorts"] = exposed;
    if (service.health) {
        const auto& h = *service.health;
        constexpr uint64_t ns = 1'000'000'000ull;
        body["Healthcheck"] = {{"Test", {"CMD-SHELL", h.cmd}},
                               {"Interval", h.interval_secs * ns},
                               {"Timeout", h.timeout_secs * ns},
                               {"Retries", h.retries},
                               {"StartPeriod", 30 * ns}};
    }
    body["HostConfig"] = host;
    body["NetworkingConfig"] = {{"EndpointsConfig", {{network, {{"Aliases", {service.name}}}}}}};
    return body.dump();
}

asio::awaitable<std::expected<ServiceSet, mw_core::ContextError>> start_job_services(
    DockerClient& docker, std::string job_id, std::vector<job::JobService> services, std::string network,
    bool network_access, ServiceLimits limits, HealthPolling polling, std::shared_ptr<EngineLedger> ledger) {
    ServiceSet set;
    set.network = network;
    set.ledger = ledger;
    const std::string& engine = docker.socket_path();
    co_await cleanup_stale_service_net(docker, network);

    json net = {{"Name", network},  {"CheckDuplicate", true}, {"Driver", "bridge"},
                {"Internal", !network_access}, {"Attachable", false}, {"Ingress", false},
                {"EnableIPv6", false}, {"Options", json::object()}, {"Labels", json::object()}};
    std::string net_body = net.dump();
    if (ledger) ledger->intend(EngineObject::Network, engine, network);
    auto created = co_await docker.create_network(net_body);
    if (ledger) {
        if (created) ledger->created(EngineObject::Network, engine, network, *created);
        else ledger->forget(EngineObject::Network, engine, network);
    }
    if (!created) {
        // Nothing of ours exists yet; the name may still belong to someone else's network.
        co_return std::unexpected(mw_core::ContextError(created.error().message).context("failed to create services network"));
    }

    std::optional<mw_core::ContextError> failure;
    for (const auto& svc : services) {
        auto pulled = co_await pull_docker_image(docker, svc.image, std::nullopt);
        if (!pulled) {
            failure = pulled.error();
            break;
        }
        std::string name = service_container_name(job_id, svc.name);
        std::string body = service_container_body(svc, network, limits);
        if (ledger) ledger->intend(EngineObject::Container, engine, name);
        auto id = co_await docker.create_container(name, body);
        if (ledger) {
            if (id) ledger->created(EngineObject::Container, engine, name, *id);
            else ledger->forget(EngineObject::Container, engine, name);
        }
        if (!id) {
            failure = mw_core::ContextError(id.error().message).context("failed to create service " + svc.name);
            break;
        }
        auto started = co_await docker.start_container(*id);
        if (!started) {
            // The created container is ours: remove it with the rest.
            set.containers.emplace_back(svc.name, *id);
            failure = mw_core::ContextError(started.error().message).context("failed to start service " + svc.name);
            break;
        }
        log::info(kRunnerTarget, "Service {} started as {}", log_text(svc.name), *id);
        set.containers.emplace_back(svc.name, *id);
    }
    if (!failure) {
        for (const auto& [name, id] : set.containers) {
            auto it = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.name == name; });
            if (it == services.end() || !it->health) continue;
            auto ok = co_await wait_service_healthy(docker, name, id, *it->health, polling);
            if (!ok) {
                failure = ok.error();
                break;
            }
        }
    }
    if (failure) {
        co_await set.teardown(docker);
        co_return std::unexpected(*failure);
    }
    co_return set;
}

}  // namespace mw_compute::runner
