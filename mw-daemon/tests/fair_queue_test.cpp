// The browsing queue: clients take turns, whatever order their jobs came in.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "marrowfen/services/fair_queue.hpp"
#include "routes/repos_internal.hpp"

using marrowfen::api::FairQueue;
using namespace std::chrono_literals;

TEST(FairQueue, AClientBehindABurstRunsNext) {
    FairQueue queue(1);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> started;
    queue.post("a", [open, &started] {
        started.set_value();
        open.wait();
    });
    started.get_future().wait();  // the one thread is held, so what follows only queues

    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> all_done;
    int left = 6;
    auto job = [&](std::string name) {
        return [&, name] {
            std::lock_guard g(m);
            order.push_back(name);
            if (--left == 0) all_done.set_value();
        };
    };
    for (int i = 1; i <= 4; ++i) queue.post("a", job("a" + std::to_string(i)));
    queue.post("b", job("b1"));
    queue.post("b", job("b2"));
    EXPECT_EQ(queue.waiting(), 6u);
    gate.set_value();
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    // In turn: a, b, a, b, then what is left of a; each client's own jobs keep their order.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "a4"}));
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(FairQueue, OffloadResumesTheCallerWithTheResult) {
    boost::asio::io_context io;
    FairQueue queue(2);
    std::optional<int> got;
    auto caller = [&]() -> boost::asio::awaitable<void> {
        auto job = [](const marrowfen::api::repos::CancelFlag&) { return 7; };
        got = co_await marrowfen::api::repos::offload(queue, "127.0.0.1", std::move(job));
    };
    boost::asio::co_spawn(io, caller(), boost::asio::detached);
    io.run();
    EXPECT_EQ(got, 7);
}
