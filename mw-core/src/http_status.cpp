/*
 * Turns an HTTP status number into short text such as "404 Not Found". A switch picks the reason
 * phrase for the codes it lists, and any other code comes back as the number alone.
 */
#include "mw_core/http_status.hpp"

#include <fmt/core.h>

namespace mw_core {

std::string http_status_text(long status) {
    const char* reason = "";
    switch (status) {
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 204: reason = "No Content"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 304: reason = "Not Modified"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 413: reason = "Payload Too Large"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 429: reason = "Too Many Requests"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        default: break;
    }
    // The empty reason marks a code the switch does not list, so 418 gives "418" with no trailing
    // space. The number is not checked for range: 0 or a negative value is printed as it stands.
    return *reason ? fmt::format("{} {}", status, reason) : fmt::format("{}", status);
}

}  // namespace mw_core
