#include "mw_transport/bundle_header.hpp"

namespace mw_transport::bundle {

HeaderCollector::State HeaderCollector::feed(std::string_view piece) {
    if (done_) {
        rest_.append(piece);
        return State::Done;
    }
    // Only the new bytes (and the line break before them) can complete the end mark: a long
    // header arriving in small pieces is scanned once, not once a piece.
    const size_t from = header_.empty() ? 0 : header_.size() - 1;
    header_.append(piece);
    auto end = header_.find("\n\n", from);
    if (end == std::string::npos) return header_.size() > limit_ ? State::TooLarge : State::More;
    rest_ = header_.substr(end + 2);
    header_.resize(end + 2);
    done_ = true;
    return State::Done;
}

bool streamable_header(std::string_view h) {
    bool v3 = false;
    if (h.starts_with("# v2 git bundle\n")) h.remove_prefix(16);
    else if (h.starts_with("# v3 git bundle\n")) { h.remove_prefix(16); v3 = true; }
    else return false;
    while (!h.empty() && h.front() != '\n') {
        auto nl = h.find('\n');
        auto line = h.substr(0, nl);
        if (line.starts_with("-")) return false;
        if (line.starts_with("@") && !(v3 && line == "@object-format=sha1")) return false;
        // A last line without its line break ends the header too.
        if (nl == std::string_view::npos) break;
        h.remove_prefix(nl + 1);
    }
    return true;
}

}  // namespace mw_transport::bundle
