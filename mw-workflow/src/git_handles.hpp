#pragma once
// libgit2 set-up, its last error as text, and owning handles; for this library's sources only.
#include <git2.h>

#include <memory>
#include <mutex>
#include <string>

namespace marrowfen::workflows::git {

inline void init() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

inline std::string error_text() {
    const git_error* e = git_error_last();
    return e && e->message ? e->message : "unknown git error";
}

template <class T, void (*F)(T*)>
struct Freer {
    void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Freer<T, F>>;

}  // namespace marrowfen::workflows::git
