#pragma once
// The threads that run the API server's connections. Private to http/server.cpp.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace marrowfen::api::serving {

// Connections run on io_contexts of one thread each, one per CPU the daemon may use: a
// connection's reads, handler and writes then stay on one thread, with no strand and no wake-up
// of another thread between them. Created once and never destroyed, as the daemon's runtime;
// the threads are stopped and joined at exit, before the process's statics go.
class Workers {
public:
    static Workers& get(unsigned n);

    boost::asio::io_context::executor_type first() { return contexts_.front()->get_executor(); }

    struct Pick {
        boost::asio::any_io_executor executor;
        std::atomic<size_t>* load;  // the count to raise when a connection is placed there
    };
    // The thread with the fewest open connections. Handing them out in turn would not do: a
    // busier thread answers slower, so its connections live longer and pile up there while the
    // others run out of work.
    Pick next();

private:
    explicit Workers(unsigned n);
    static Workers*& instance();
    static void run(boost::asio::io_context& ctx);
    void stop();

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::unique_ptr<std::atomic<size_t>[]> load_;
    std::atomic<size_t> next_{0};
};

}  // namespace marrowfen::api::serving
