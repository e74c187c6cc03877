// The browsing queue: clients take turns, whatever order their jobs came in.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "services/fair_queue.hpp"
#include "mw_core/process.hpp"
#include "services/offload.hpp"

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
    for (int i = 1; i <= 4; ++i) queue.post("a", job(std::string("a").append(std::to_string(i))));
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
        auto job = [](const marrowfen::api::CancelFlag&) { return 7; };
        got = co_await marrowfen::api::offload(queue, "127.0.0.1", std::move(job));
    };
    boost::asio::co_spawn(io, caller(), boost::asio::detached);
    io.run();
    EXPECT_EQ(got, 7);
}

TEST(FairQueue, AClientWithOtherJobsUnderWayHasItsChildrenLowered) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    ASSERT_LE(own, 12);
    // What coreutils `nice` reports when a job of `client` starts it.
    auto niceness_in = [](FairQueue& queue, const std::string& client) {
        auto got = std::make_shared<std::promise<int>>();
        auto answer = got->get_future();
        queue.post(client, [got] {
            auto r = mw_core::process::run({.program = "nice"});
            got->set_value(r && r->status.success() ? std::stoi(r->out) : -100);
        });
        return answer.get();
    };
    FairQueue queue(2, 7);
    // One job at a time: as the program.
    EXPECT_EQ(niceness_in(queue, "a"), own);
    // While another job of "a" is running, a's next one is lowered, b's is not.
    std::promise<void> gate, started;
    auto open = gate.get_future().share();
    queue.post("a", [open, &started] {
        started.set_value();
        open.wait();
    });
    started.get_future().wait();
    EXPECT_EQ(niceness_in(queue, "a"), own + 7);
    EXPECT_EQ(niceness_in(queue, "b"), own);
    gate.set_value();
    // The held job's end is counted: "a" alone again runs as the program. A job counts as under
    // way until just after it returns, so each probe may still meet the one before it.
    int alone = -1;
    for (int tries = 0; tries < 500 && (alone = niceness_in(queue, "a")) != own; ++tries)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(alone, own);
    FairQueue plain(1);
    EXPECT_EQ(niceness_in(plain, "a"), own);
}
