/*
 * Writes a blob's id and size as a three-line text pointer.
 */
#include "mw_lfs/pointer.hpp"

#include <fmt/core.h>

namespace mw_lfs::pointer {

std::string PointerFile::encode() const {
    return fmt::format("version marrowfen-lfs/1\noid sha256:{}\nsize {}\n", oid.to_string(), size);
}

}  // namespace mw_lfs::pointer
