// GCC 12 at -O2 reports a false use of an uninitialised value inside libstdc++'s std::expected and std::string moves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// `marrowfen daemon`: the node in the foreground until a signal or the shutdown route ends it;
// with --stop, the stop of a running one.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/core.h>

#include "common.hpp"
#include "cli/daemon_files.hpp"
#include "mw_runner/gpu.hpp"
#include "mw_core/exit_flush.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"

namespace marrowfen::commands {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "marrowfen::daemon";

Outcome stop(const Cli& cli, const fs::path& pidfile) {
    auto config = client::load_config(cli).value_or(mw_core::Config{});
    auto url = client::daemon_base_url(config) + "/api/daemon/shutdown";
    auto answer = client::DaemonClient().post(url, {}, {}, std::chrono::seconds(5));
    if (answer && answer->ok()) {
        fmt::print("Daemon shutdown requested via API\n");
        return 0;
    }
    auto text = mw_core::fs::read_file(pidfile);
    if (!text) {
        fmt::print(stderr, "No pidfile found \u2014 daemon may not be running\n");
        return refuse();
    }
    auto pid = daemon::parse_pid(*text);
    if (!pid) {
        fmt::print(stderr, "Invalid pid in pidfile\n");
        return refuse();
    }
    // Only the process that holds the daemon lock is signalled: a stale pid may name anything.
    auto holder = daemon::lock_holder(pidfile);
    if (!holder || *holder != *pid) {
        fmt::print(stderr, "No running daemon holds the pidfile (stale pid {}); nothing was signalled\n", *pid);
        std::error_code ec;
        if (!holder) fs::remove(pidfile, ec);
        return refuse();
    }
    if (::kill(*pid, SIGTERM) != 0) {
        fmt::print(stderr, "Failed to signal daemon (pid {}): {}\n", *pid,
                   mw_core::fs::describe(std::error_code(errno, std::system_category())));
        return refuse();
    }
    fmt::print("Sent stop signal to daemon (pid {})\n", *pid);
    std::error_code ec;
    fs::remove(pidfile, ec);
    return 0;
}

// Takes the daemon lock and writes the pid file; refuses while another daemon holds the lock.
std::expected<daemon::PidLock, Outcome> claim_pidfile(const fs::path& pidfile) {
    std::error_code ec;
    if (pidfile.has_parent_path()) fs::create_directories(pidfile.parent_path(), ec);
    auto lock = daemon::PidLock::acquire(pidfile);
    if (!lock) {
        if (lock.error() < 0)
            return std::unexpected(fail(mw_core::fs::describe(std::error_code(errno, std::system_category()))));
        fmt::print(stderr, "Another marrowfen daemon is already running (pid {}); pidfile {}\n", lock.error(),
                   pidfile.string());
        return std::unexpected(refuse());
    }
    if (auto w = mw_core::fs::write_atomic(pidfile, std::to_string(::getpid())); !w)
        return std::unexpected(fail(mw_core::fs::describe(w.error())));
    return std::move(*lock);
}

// How the wait ended.
struct Ending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool by_signal = false;
    std::optional<mw_core::ContextError> api_error;

    void finish(std::optional<mw_core::ContextError> err = std::nullopt, bool signal = false) {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        by_signal = signal;
        api_error = std::move(err);
        cv.notify_all();
    }
};

// Runs the runtime on its threads until the daemon ends, then stops it and joins them.
void run_until_ended(asio::io_context& io, Ending& ending) {
    // One thread per CPU this process may run on, not per CPU of the machine: a daemon pinned to
    // a few CPUs would otherwise wake idle threads of its own for every handler, and spend its
    // time in thread hand-overs rather than work.
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                       : std::thread::hardware_concurrency();
    const unsigned n = std::max(2u, cpus);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i) {
        threads.emplace_back([&] {
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (const std::bad_alloc&) {
                    // Whatever ran out of memory has unwound; the rest of the daemon goes on.
                    mw_core::log::error(kLog, "a task ran out of memory; the daemon goes on");
                    continue;
                } catch (const std::exception& e) {
                    mw_core::log::error(kLog, "API task panicked: {}", e.what());
                    daemon::record_panic(e.what());
                    ending.finish();
                    return;
                }
            }
        });
    }
    {
        std::unique_lock wait(ending.mu);
        ending.cv.wait(wait, [&] { return ending.done; });
    }
    io.stop();
    for (auto& t : threads) t.join();
}

Outcome run(const Cli& cli, const fs::path& pidfile, const NodeStarter& start_node) {
    MW_CMD_TRY(config, config_for(cli));
    if (auto ports = config.validate_ports(); !ports) {
        fmt::print(stderr, "Invalid config: {}\n", ports.error());
        return refuse();
    }
    if (config.compute && config.compute->gpu_auto_detect && !config.compute->gpu_enabled) {
        const size_t gpus = mw_compute::gpu::detect_gpu_count();
        config.compute->gpu_detected = gpus > 0;
        if (gpus > 0) mw_core::log::info(kLog, "Detected {} GPU(s); advertising GPU capacity", gpus);
    }
    MW_CMD_TRY(identity, load_identity(cli));
    auto key_path = identity_path(cli);
    // Route changes go back to the file the daemon read, as the command line writes them.
    auto config_path = client::write_back_path(cli);

    // A file-size limit must fail the write that crosses it (answered as the server's fault),
    // not kill the daemon midway through a push.
    ::signal(SIGXFSZ, SIG_IGN);
    mw_core::log::info(kLog, "Starting marrowfen daemon");
    mw_core::log::info(kLog, "Peer ID: {}", identity.peer_id().to_string());
    mw_core::log::info(kLog, "API: http://127.0.0.1:{}", config.api_port);
    mw_core::log::info(kLog, "P2P port: {}", config.p2p_port);

    MW_CMD_TRY(lock, claim_pidfile(pidfile));
    (void)lock;
    daemon::install_panic_hook(config.data_dir);

    // The runtime is never destroyed: tasks still waiting on the node's queues when the API has
    // drained end with the process, as after a signal, instead of being unwound while the
    // runtime shuts its services down (which closes those queues under them).
    auto& io = *new asio::io_context;
    Ending ending;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        mw_core::log::info(kLog, "Received {}, shutting down...", sig == SIGINT ? "SIGINT" : "SIGTERM");
        ending.finish(std::nullopt, true);
    });
    start_node(io, config, config_path, identity, key_path,
               [&](std::optional<mw_core::ContextError> err) { ending.finish(std::move(err)); });

    run_until_ended(io, ending);
    // State files saved on threads of their own reach the disk before the process ends.
    mw_core::exit_flush::run_all();

    std::error_code ec;
    fs::remove(pidfile, ec);
    mw_core::log::info(kLog, "Daemon stopped");
    if (ending.by_signal) {
        // A signal drops the runtime with the API still serving: its tasks are abandoned, not
        // unwound one by one.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }
    if (ending.api_error) return std::unexpected(*ending.api_error);
    return 0;
}

}  // namespace

Outcome daemon(const Cli& cli, const cli::Daemon& args, const NodeStarter& start_node) {
    auto pidfile = daemon::pidfile_path();
    return args.stop ? stop(cli, pidfile) : run(cli, pidfile, start_node);
}

}  // namespace marrowfen::commands
#pragma GCC diagnostic pop
