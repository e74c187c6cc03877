#pragma once
// The node loop's ends of the command and event queues.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mw_dht/node.hpp"

namespace mw_dht::node {

// Taken by the node loop alone. Dropping it closes the command queue (`is_alive` turns false).
class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> q);
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept = default;
    ~CommandReceiver();

    // True when a command can be taken without waiting.
    bool ready() const;
    // True once every sender is gone (queued commands may remain).
    bool senders_gone() const;
    // `wake` runs (from any thread) when the last sender goes; the receiver must outlive nothing.
    void on_senders_gone(std::function<void()> wake);
    // A command at once, or nothing.
    std::optional<DhtCommand> try_receive();
    // Waits for a command; nothing when woken through `wake` or when the queue closed.
    asio::awaitable<std::optional<DhtCommand>> receive();
    // Ends a wait in `receive` (from any thread); one that begins later may see it instead.
    void wake();
    // Closes the queue for senders now.
    void close();
    // Publishes the number of connected peers that every sender reads.
    void set_connected(size_t peers);

private:
    std::shared_ptr<detail::CommandQueue> q_;
};

class EventSender {
public:
    explicit EventSender(std::shared_ptr<detail::EventQueue> q);
    EventSender(EventSender&&) noexcept = default;
    EventSender& operator=(EventSender&&) noexcept = default;
    // Ends the queue for the receiver after the events already queued.
    ~EventSender();

    // Waits for room; false when the receiver is gone (the event is dropped).
    asio::awaitable<bool> send(DhtEvent event);

private:
    std::shared_ptr<detail::EventQueue> q_;
};

struct Queues {
    DhtNode node;
    CommandReceiver commands;
    EventSender events;
};

// Both queues with room for `queue_capacity` entries each.
Queues make_queues(asio::any_io_executor executor);

}  // namespace mw_dht::node
