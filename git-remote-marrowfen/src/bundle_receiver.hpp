#pragma once
// A fetched bundle stored while it streams in.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "helper_git.hpp"
#include "mw_core/error.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/process.hpp"
#include "mw_core/utf8.hpp"
#include "mw_transport/bundle.hpp"
#include "mw_transport/bundle_header.hpp"

namespace remote_helper {

namespace process = mw_core::process;
using mw_core::ContextError;

// Takes a fetched bundle as it arrives and stores its objects while it streams: the header is
// read here and the pack after it goes straight into `git index-pack --fix-thin --stdin`, as
// `git bundle unbundle` would feed it. A bundle that names prerequisites, or a form this does
// not know, is kept whole in a file and left to `git bundle unbundle`, which checks them.
//
// With `check_connected` (git asked for it on a clone), index-pack also checks that every object
// the pack names is in the pack, and keeps the pack (a ".keep" file) until git has read it: git
// then skips its own walk over the whole history for every ref the pack holds.
class BundleReceiver {
public:
    BundleReceiver(std::filesystem::path file, bool check_connected)
        : file_(std::move(file)), check_connected_(check_connected) {
        // A clone's index-pack starts at once; a fetch's only once the bundle comes, so that a
        // refused fetch leaves no half-written pack in an existing repository.
        if (check_connected_) start_pack();
    }
    BundleReceiver(const BundleReceiver&) = delete;
    BundleReceiver& operator=(const BundleReceiver&) = delete;
    ~BundleReceiver() {
        stop_pack();
        (void)pack_dir();
        std::error_code ec;
        if (out_) std::fclose(out_);
        std::filesystem::remove(file_, ec);
        if (!err_file_.empty()) std::filesystem::remove(err_file_, ec);
    }

    // false stops the transfer; failure() then says why.
    bool feed(std::string_view bytes) {
        received_ += bytes.size();
        if (mode_ == Mode::Header) {
            auto state = header_.feed(bytes);
            if (state == mw_transport::bundle::HeaderCollector::State::TooLarge) return fail("bundle header too large");
            if (state == mw_transport::bundle::HeaderCollector::State::More) return true;
            std::string rest = header_.take_rest();
            if (!start_body()) return false;
            return rest.empty() || put(rest);
        }
        return put(bytes);
    }

    uint64_t received() const { return received_; }
    const std::string& failure() const { return failure_; }

    // After finish(): the kept pack's ".keep" file, which git removes once it has taken the
    // fetch (nothing when no pack was kept), and whether index-pack found the pack whole.
    const std::optional<std::filesystem::path>& kept() const { return kept_; }
    bool self_contained() const { return self_contained_; }

    // After the whole body has arrived: the objects are stored, or the error says why not.
    std::expected<void, ContextError> finish() {
        if (!failure_.empty()) return std::unexpected(ContextError(failure_));
        if (mode_ == Mode::Header) return std::unexpected(ContextError("git fetch from bundle failed: bundle header incomplete"));
        if (mode_ == Mode::File) {
            if (std::fclose(out_) != 0) {
                out_ = nullptr;
                return std::unexpected(ContextError(fmt::format("cannot write {}", file_.string())));
            }
            out_ = nullptr;
            auto r = git({"bundle", "unbundle", file_.string()});
            if (!r) return std::unexpected(ContextError(mw_core::fs::describe(r.error())));
            if (!r->status.success())
                return std::unexpected(ContextError(fmt::format("git fetch from bundle failed: {}", mw_core::utf8::lossy(r->err))));
            return {};
        }
        ::close(pack_.in);
        pack_.in = -1;
        const std::string said = read_all(pack_.out);
        ::close(pack_.out);
        pack_.out = -1;
        auto status = process::reap(pack_.pid);
        pack_.pid = -1;
        if (!status) return std::unexpected(ContextError(mw_core::fs::describe(status.error())));
        // Asked to check, index-pack ends with 1 when the pack names objects it does not hold.
        const bool partial = check_connected_ && status->exited && status->code == 1;
        if (!status->success() && !partial)
            return std::unexpected(ContextError(fmt::format("git fetch from bundle failed: {}", pack_errors())));
        if (check_connected_) {
            kept_ = keep_file(said);
            self_contained_ = kept_ && status->success();
        }
        return {};
    }

private:
    enum class Mode { Header, Pack, File };
    static constexpr size_t kHeaderLimit = 64 * 1024 * 1024;
    static constexpr int kPackPipe = 1024 * 1024;

    bool fail(std::string why) {
        if (failure_.empty()) failure_ = std::move(why);
        return false;
    }

    bool start_body() {
        // Only a bundle without prerequisites, in a form known here, is stored while it streams.
        if (!mw_transport::bundle::streamable_header(header_.header())) {
            stop_pack();
            mode_ = Mode::File;
            out_ = std::fopen(file_.c_str(), "wb");
            if (!out_) return fail(fmt::format("cannot create {}", file_.string()));
            return put_file(header_.header());
        }
        if (pack_.pid < 0 && pack_failure_.empty()) start_pack();
        if (pack_.pid < 0) return fail(pack_failure_);
        mode_ = Mode::Pack;
        return true;
    }

    // index-pack; for a clone started before the answer arrives, so that its start-up overlaps
    // the wait, and stopped unused when the bundle has to go to a file. With `check_connected`,
    // the folder where it will put the pack is asked for meanwhile too.
    void start_pack() {
        err_file_ = file_;
        err_file_.replace_extension(".log");
        if (auto w = mw_core::fs::write_atomic(err_file_, "", {.mode = 0600}); !w) {
            pack_failure_ = mw_core::fs::describe(w.error());
            return;
        }
        process::ignore_sigpipe();
        process::Command cmd;
        cmd.program = "git";
        cmd.args = {"index-pack", "--fix-thin", "--stdin"};
        if (check_connected_) {
            cmd.args.push_back("--check-self-contained-and-connected");
            cmd.args.push_back(fmt::format("--keep=marrowfen fetch {}", ::getpid()));
        }
        cmd.in = process::Stdio::Capture;
        cmd.out = process::Stdio::Capture;  // read here, never onto the protocol channel
        cmd.err_file = err_file_;
        auto child = process::spawn(cmd);
        if (!child) {
            pack_failure_ = mw_core::fs::describe(child.error());
            return;
        }
        pack_ = *child;
        // Room for a burst from the network while index-pack is busy (only a hint).
        (void)::fcntl(pack_.in, F_SETPIPE_SZ, kPackPipe);
        if (check_connected_) {
            process::Command where;
            where.program = "git";
            where.args = {"rev-parse", "--git-path", "objects/pack"};
            where.out = process::Stdio::Capture;
            where.err = process::Stdio::Null;
            if (auto w = process::spawn(where)) pack_dir_ = *w;
        }
    }

    bool put(std::string_view bytes) { return mode_ == Mode::File ? put_file(bytes) : put_pack(bytes); }

    bool put_file(std::string_view bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size())
            return fail(fmt::format("cannot write {}", file_.string()));
        return true;
    }

    bool put_pack(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::write(pack_.in, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // index-pack gave up: what it said is the reason.
                stop_pack();
                return fail(fmt::format("git fetch from bundle failed: {}", pack_errors()));
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // index-pack's last line names the pack it wrote: "keep\t<hash>" for a kept one. The
    // ".keep" file beside it, when it is there.
    std::optional<std::filesystem::path> keep_file(const std::string& said) {
        auto folder = pack_dir();
        auto tab = said.find("keep\t");
        if (tab != 0 && (tab == std::string::npos || said[tab - 1] != '\n')) return std::nullopt;
        std::string hash = trim(said.substr(tab + 5));
        if (hash.empty() || hash.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
        if (!folder) return std::nullopt;
        std::error_code ec;
        auto keep = std::filesystem::absolute(*folder, ec) / fmt::format("pack-{}.keep", hash);
        if (ec || !std::filesystem::exists(keep, ec)) return std::nullopt;
        // A path that cannot stand on one protocol line: the pack is let go of here instead.
        if (keep.string().find_first_of("\r\n") != std::string::npos) {
            std::filesystem::remove(keep, ec);
            return std::nullopt;
        }
        return keep;
    }

    // The pack folder as rev-parse named it; nothing when it could not say. Reaps it.
    std::optional<std::string> pack_dir() {
        if (pack_dir_.pid < 0) return std::nullopt;
        std::string out = read_all(pack_dir_.out);
        ::close(pack_dir_.out);
        auto status = process::reap(pack_dir_.pid);
        pack_dir_ = {};
        if (!status || !status->success() || trim(out).empty()) return std::nullopt;
        return trim(out);
    }

    static std::string read_all(int fd) {
        std::string out;
        char buf[4096];
        for (;;) {
            auto n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    void stop_pack() {
        if (pack_.in >= 0) ::close(pack_.in);
        pack_.in = -1;
        if (pack_.out >= 0) ::close(pack_.out);
        pack_.out = -1;
        if (pack_.pid > 0) {
            ::kill(-pack_.pid, SIGKILL);
            ::kill(pack_.pid, SIGKILL);
            (void)process::reap(pack_.pid);
        }
        pack_.pid = -1;
    }

    std::string pack_errors() const {
        std::ifstream f(err_file_, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return mw_core::utf8::lossy(text);
    }

    std::filesystem::path file_;
    bool check_connected_;
    std::filesystem::path err_file_;
    std::optional<std::filesystem::path> kept_;
    bool self_contained_ = false;
    std::string pack_failure_;  // why index-pack could not be started
    process::Child pack_dir_;   // the rev-parse naming the pack folder, while it runs
    Mode mode_ = Mode::Header;
    mw_transport::bundle::HeaderCollector header_{kHeaderLimit};
    std::FILE* out_ = nullptr;
    process::Child pack_;
    uint64_t received_ = 0;
    std::string failure_;
};

}  // namespace remote_helper
