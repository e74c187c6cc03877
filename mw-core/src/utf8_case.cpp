#include <unicode/ucasemap.h>

#include <memory>

#include "mw_core/utf8.hpp"

namespace mw_core::utf8 {

std::string to_lower(std::string_view s) {
    std::string in = is_valid(s) ? std::string(s) : lossy(s);
    UErrorCode err = U_ZERO_ERROR;
    // The root locale: no Turkish or Lithuanian rules, whatever the host's locale is.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
    if (U_FAILURE(err)) return in;
    // Lower case may grow a text (İ is two bytes and becomes three).
    std::string out(in.size() + in.size() / 2 + 4, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        err = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), in.data(),
                                         static_cast<int32_t>(in.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) return in;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return in;
}

}  // namespace mw_core::utf8
