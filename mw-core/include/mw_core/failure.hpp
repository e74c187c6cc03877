#pragma once
// The error of a call whose caller decides what to do by it (answer 504 or 502, retry or give
// up, keep or drop a record): a code to branch on and the exact text to show or log. A caller
// branches on the code, never on the text.
//
// Errors that callers only pass on or show stay text (or `mw_core::ContextError` with its
// causes), in the error side of a `std::expected`, `std::expected<void, std::string>` for a call
// with no value; never an optional text that means a failure. An error whose code is all there
// is to say (an HTTP status) stays that code.
#include <expected>
#include <string>
#include <utility>

namespace mw_core {

// `Code` is the vocabulary of one interface: an enum of its own, or a number it already has
// (an HTTP status).
template <class Code>
struct Failure {
    Code code{};
    std::string message;

    bool operator==(const Failure&) const = default;
};

// `return mw_core::fail(Why::TimedOut, "operation timed out");`
template <class Code>
std::unexpected<Failure<Code>> fail(Code code, std::string message) {
    return std::unexpected(Failure<Code>{code, std::move(message)});
}

}  // namespace mw_core
