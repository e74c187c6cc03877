#pragma once
// Carries the connections a job makes to its API address: from a listener inside the job's own
// network namespace (where nothing else of the machine is reachable) to the API itself, one
// thread per connection, until the relay is destroyed.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mw_compute::local {

struct HttpEndpoint {
    std::string host;
    uint16_t port = 80;
};

// The host and port of an "http://host[:port][/…]" address; nothing for any other.
std::optional<HttpEndpoint> http_endpoint(std::string_view url);

class ApiRelay {
public:
    // Takes the listener.
    ApiRelay(int listener, HttpEndpoint target);
    ~ApiRelay();
    ApiRelay(const ApiRelay&) = delete;
    ApiRelay& operator=(const ApiRelay&) = delete;

private:
    void accept_loop();
    void carry(int client);

    int listener_;
    int stop_fd_;
    HttpEndpoint target_;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0;  // connections being carried, under mu_
    std::thread acceptor_;
};

}  // namespace mw_compute::local
