#pragma once
// Runs one coroutine to its end on a private io_context (tests only).
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace testutil {

template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) err = e;
        else out.emplace(std::move(v));
    });
    io.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> aw) {
    boost::asio::io_context io;
    std::exception_ptr err;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { err = e; });
    io.run();
    if (err) std::rethrow_exception(err);
}

}  // namespace testutil
