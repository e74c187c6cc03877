#pragma once
// What the server takes from a parsed request head before routing. Speaks Beast: include it only
// in the server's .cpp files.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "mw_daemon/http/router.hpp"

namespace marrowfen::api {

// Only chunked framing is read; any other coding (gzip, identity, a list) would leave the body's
// end unknown, and its bytes would be read as the next request.
bool unsupported_transfer_encoding(const boost::beast::http::request_parser<boost::beast::http::empty_body>& head);

Method to_method(boost::beast::http::verb v);

// The request as routes see it: method, target split into path and query, and the headers. The
// connection's addresses and the body are the server's to add.
Request request_of(const boost::beast::http::request_parser<boost::beast::http::empty_body>& head);

}  // namespace marrowfen::api
