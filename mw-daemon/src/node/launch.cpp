#include "node/launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "node/network_start.hpp"
#include "node/start.hpp"

namespace marrowfen::api {

void start_node(boost::asio::io_context& io, const mw_core::Config& config, const std::filesystem::path& config_path,
                const mw_core::Identity& identity, const std::filesystem::path& identity_path,
                std::function<void(std::optional<mw_core::ContextError>)> done) {
    auto finish = std::make_shared<std::function<void(std::optional<mw_core::ContextError>)>>(std::move(done));
    boost::asio::co_spawn(
        io,
        [&io, config, config_path, identity, identity_path, finish]() -> boost::asio::awaitable<void> {
            auto started = co_await network::start_network(config, identity);
            if (!started) {
                (*finish)(started.error());
                co_return;
            }
            spawn_api(io, config, config_path, identity, identity_path, std::move(*started), [finish](ApiResult r) {
                (*finish)(r ? std::nullopt : std::optional<mw_core::ContextError>(r.error()));
            });
        },
        [finish](std::exception_ptr e) {
            if (e) (*finish)(mw_core::ContextError("failed to start DHT"));
        });
}

}  // namespace marrowfen::api
