#include "http/request_head.hpp"

#include <string_view>

#include <boost/beast/core/string.hpp>

namespace marrowfen::api {

bool unsupported_transfer_encoding(const boost::beast::http::request_parser<boost::beast::http::empty_body>& head) {
    auto te = head.get().find(boost::beast::http::field::transfer_encoding);
    if (te == head.get().end()) return false;
    std::string_view v = te->value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return !boost::beast::iequals(v, "chunked") || head.get().count(boost::beast::http::field::transfer_encoding) > 1;
}

Method to_method(boost::beast::http::verb v) {
    using boost::beast::http::verb;
    switch (v) {
        case verb::get: return Method::Get;
        case verb::head: return Method::Head;
        case verb::post: return Method::Post;
        case verb::put: return Method::Put;
        case verb::delete_: return Method::Delete;
        case verb::patch: return Method::Patch;
        case verb::options: return Method::Options;
        default: return Method::Other;
    }
}

Request request_of(const boost::beast::http::request_parser<boost::beast::http::empty_body>& head) {
    const auto& h = head.get();
    Request req;
    req.method = to_method(h.method());
    req.target = std::string(h.target());
    std::string_view t = req.target;
    auto q = t.find('?');
    req.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    for (const auto& f : h) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    return req;
}

}  // namespace marrowfen::api
