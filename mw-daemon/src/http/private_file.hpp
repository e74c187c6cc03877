#pragma once
// Files that bodies are streamed into (uploads, bundles, pieces): temporaries in the data folder,
// readable by the daemon's user only. Beast's own open gives every new file mode 0644.
#include <fcntl.h>

#include <cerrno>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>

namespace marrowfen::api {

// Opens `path` as a new file, as Beast's write_new does (never an existing file, nor through a
// link), with mode 0600 from its creation on.
inline boost::beast::error_code open_new_private(boost::beast::file& f, const char* path) {
    int fd;
    do fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return {errno, boost::system::system_category()};
    f.native_handle(fd);
    return {};
}

// The same for a file body: the body takes the file over.
template <class Body>
boost::beast::error_code open_new_private(Body& body, const char* path) {
    boost::beast::file f;
    if (auto ec = open_new_private(f, path)) return ec;
    boost::beast::error_code ec;
    body.reset(std::move(f), ec);
    return ec;
}

}  // namespace marrowfen::api
