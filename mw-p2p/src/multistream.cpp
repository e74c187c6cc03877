#include "multistream.hpp"

#include <algorithm>

#include "mw_p2p/varint.hpp"

namespace mw_p2p::multistream {

namespace {
constexpr int max_proposals = 32;
}

void append_message(std::vector<uint8_t>& out, std::string_view text) {
    varint::append(out, text.size() + 1);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back('\n');
}

ParseStatus parse_message(std::span<const uint8_t> in, Parsed& out) {
    varint::Decoded len{};
    switch (varint::decode(in, len)) {
    case varint::DecodeStatus::NeedMore: return ParseStatus::NeedMore;
    case varint::DecodeStatus::Invalid: return ParseStatus::Invalid;
    case varint::DecodeStatus::Ok: break;
    }
    if (len.value == 0 || len.value > max_message) return ParseStatus::Invalid;
    if (in.size() - len.len < len.value) return ParseStatus::NeedMore;
    auto body = in.subspan(len.len, static_cast<size_t>(len.value));
    if (body.back() != '\n') return ParseStatus::Invalid;
    out.text.assign(body.begin(), body.end() - 1);
    out.consumed = len.len + body.size();
    return ParseStatus::Ok;
}

asio::awaitable<Result<std::string>> read_message(detail::Duplex& io) {
    for (;;) {
        Parsed p;
        switch (parse_message(io.in.view(), p)) {
        case ParseStatus::Ok:
            io.in.consume(p.consumed);
            co_return std::move(p.text);
        case ParseStatus::Invalid:
            co_return fail(P2pError::Kind::Invalid, "malformed multistream message");
        case ParseStatus::NeedMore:
            break;
        }
        auto r = co_await io.fill();
        if (!r) co_return std::unexpected(r.error());
    }
}

asio::awaitable<Result<void>> select_dialer(detail::Duplex& io, std::string_view protocol) {
    std::vector<uint8_t> out;
    append_message(out, header);
    append_message(out, protocol);
    auto w = co_await io.write(out);
    if (!w) co_return w;
    auto h = co_await read_message(io);
    if (!h) co_return std::unexpected(h.error());
    if (*h != header) co_return fail(P2pError::Kind::Invalid, "unexpected multistream header");
    auto answer = co_await read_message(io);
    if (!answer) co_return std::unexpected(answer.error());
    if (*answer == protocol) co_return Result<void>{};
    if (*answer == "na") co_return fail(P2pError::Kind::Unsupported, "protocol not supported: " + std::string(protocol));
    co_return fail(P2pError::Kind::Invalid, "unexpected multistream answer");
}

asio::awaitable<Result<std::string>> select_listener(detail::Duplex& io, const std::vector<std::string>& supported) {
    std::vector<uint8_t> out;
    append_message(out, header);
    auto w = co_await io.write(out);
    if (!w) co_return std::unexpected(w.error());
    auto h = co_await read_message(io);
    if (!h) co_return std::unexpected(h.error());
    if (*h != header) co_return fail(P2pError::Kind::Invalid, "unexpected multistream header");
    for (int i = 0; i < max_proposals; ++i) {
        auto proposal = co_await read_message(io);
        if (!proposal) co_return std::unexpected(proposal.error());
        out.clear();
        bool ok = std::find(supported.begin(), supported.end(), *proposal) != supported.end();
        append_message(out, ok ? std::string_view(*proposal) : std::string_view("na"));
        w = co_await io.write(out);
        if (!w) co_return std::unexpected(w.error());
        if (ok) co_return std::move(*proposal);
    }
    co_return fail(P2pError::Kind::Unsupported, "no common protocol");
}

}  // namespace mw_p2p::multistream
