#pragma once
// The small text that stands for a stored blob.
#include <cstdint>
#include <string>

#include "mw_core/types.hpp"

namespace mw_lfs::pointer {

struct PointerFile {
    mw_core::BlobId oid;
    uint64_t size = 0;

    // "version marrowfen-lfs/1\noid sha256:{}\nsize {}\n".
    std::string encode() const;
};

}  // namespace mw_lfs::pointer
