#pragma once
// The header of a git bundle as it arrives piece by piece: the signature line, the prerequisite
// ("-") and capability ("@") lines, the refs, and the blank line before the pack.
#include <cstddef>
#include <string>
#include <string_view>

namespace mw_transport::bundle {

class HeaderCollector {
public:
    enum class State { More, Done, TooLarge };

    // A header still unfinished past `limit` bytes is refused.
    explicit HeaderCollector(size_t limit) : limit_(limit) {}

    // Takes the next piece of the stream. Done once the blank line has arrived: header() then
    // holds everything up to and including it, and take_rest() the bytes after it.
    State feed(std::string_view piece);
    const std::string& header() const { return header_; }
    std::string take_rest() { return std::move(rest_); }

private:
    size_t limit_;
    std::string header_;
    std::string rest_;
    bool done_ = false;
};

// True for a v2 bundle, or a v3 one whose only capability is "@object-format=sha1", that names no
// prerequisites: its pack can go to `git index-pack` as it streams.
bool streamable_header(std::string_view header);

}  // namespace mw_transport::bundle
