#pragma once
// Errors of the peer-to-peer stack, as values.
#include <expected>
#include <string>
#include <utility>

namespace mw_p2p {

struct P2pError {
    enum class Kind {
        Invalid,        // malformed input (address text, frame, message)
        Io,             // socket or resolver failure
        Closed,         // the stream or connection was closed
        Reset,          // the remote (or we) reset the stream
        Timeout,        // a deadline passed
        Unsupported,    // the remote does not speak the protocol asked for
        PeerMismatch,   // the authenticated peer id is not the one dialled
        Handshake,      // the secure handshake failed
        Refused,        // a connection limit refused the connection
        NotConnected,   // no connection to the peer and no address to dial
        PeerLimit,      // the peer already holds the most connections allowed (`too_many_to_peer`)
        Ourselves,      // a dial to this node itself (`dial_to_self`)
        BackedOff,      // a dial held back while an earlier failure's wait lasts (`dial_backed_off`)
    };
    Kind kind = Kind::Invalid;
    std::string message;

    P2pError() = default;
    P2pError(Kind k, std::string m) : kind(k), message(std::move(m)) {}
};

template <class T>
using Result = std::expected<T, P2pError>;

inline std::unexpected<P2pError> fail(P2pError::Kind k, std::string m) {
    return std::unexpected(P2pError(k, std::move(m)));
}

}  // namespace mw_p2p
