// Where config.toml lives and what happens around it: first start, saving, the port rule, peer
// names and switching the worker on.
#include "mw_core/config.hpp"
#include "mw_core/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "config_detail.hpp"
#include "mw_core/fs.hpp"

namespace mw_core::config {

namespace {

struct BootstrapRow {
    const char* host;
    const char* peer_id;  // transport peer id in base58; empty when the row has none
};

// Set at build time by the MW_BOOTSTRAP_PEERS cache variable.
constexpr BootstrapRow kBootstrapRows[] = {
#include "mw_core/config_bootstrap.inc"
};
static_assert(std::size(kBootstrapRows) == 3, "the built-in bootstrap table has three rows");

std::filesystem::path node_dir() { return identity::config_base_dir() / "marrowfen"; }

}  // namespace

namespace detail {

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }

}  // namespace detail

ConfigError ConfigError::io(std::error_code ec) { return ConfigError(Kind::Io, fs::describe(ec), ec); }

std::string ConfigError::message() const {
    switch (kind_) {
        case Kind::Io: return "io error: " + text_;
        case Kind::Parse: return "parse error: " + text_;
        case Kind::Serialize: return "serialize error: " + text_;
    }
    return {};
}

std::string ConfigError::debug() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("Io({})", text_);
        case Kind::Parse: return fmt::format("Parse({})", text_);
        case Kind::Serialize: return fmt::format("Serialize({})", text_);
    }
    return {};
}

std::string_view to_string(ExecutionMode m) { return m == ExecutionMode::Local ? "local" : "docker"; }

std::filesystem::path default_data_dir() { return node_dir(); }
std::filesystem::path default_config_path() { return node_dir() / "config.toml"; }

std::vector<std::string> default_bootstrap_peers() {
    std::vector<std::string> out;
    for (const auto& row : kBootstrapRows) {
        // The ports are those of a default node, not this record's own.
        if (*row.peer_id)
            out.push_back(fmt::format("/ip4/{}/tcp/9418/p2p/{}/api/7878", row.host, row.peer_id));
        else
            out.push_back(fmt::format("/ip4/{}/tcp/9418/api/7878", row.host));
    }
    return out;
}

std::optional<std::filesystem::path> env_config_path() {
    const char* v = std::getenv("MARROWFEN_CONFIG");
    if (!v || !detail::valid_utf8(v)) return std::nullopt;
    return std::filesystem::path(v);
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path, std::vector<std::string>* unknown) {
    auto text = fs::read_file(path);
    if (!text) return std::unexpected(ConfigError::io(text.error()));
    if (!detail::valid_utf8(*text)) return std::unexpected(ConfigError::io(std::string("stream did not contain valid UTF-8")));
    return from_toml(*text, unknown);
}

Config Config::fresh_install() {
    Config c;
    c.bootstrap_peers = default_bootstrap_peers();
    return c;
}

std::expected<Config, ConfigError> Config::load_or_default(std::vector<std::string>* unknown) {
    auto path = default_config_path();
    struct stat st {};
    // An existing file is always read, never replaced, even when it does not parse.
    if (::stat(path.c_str(), &st) == 0) return load(path, unknown);
    if (unknown) unknown->clear();
    Config c = fresh_install();
    if (auto saved = c.save(path); !saved) return std::unexpected(saved.error());
    return c;
}

std::expected<void, ConfigError> Config::save(const std::filesystem::path& link_or_path) const {
    // A config.toml that is a symbolic link (kept in a dotfiles folder, say) is saved through the
    // link, as a plain write would, rather than replaced by a regular file.
    auto path = link_or_path;
    std::error_code lec;
    if (std::filesystem::is_symlink(link_or_path, lec)) {
        auto target = std::filesystem::canonical(link_or_path, lec);
        if (!lec) path = target;
    }
    if (auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(ConfigError::io(ec));
    }
    auto text = to_toml();
    if (!text) return std::unexpected(text.error());
    // Replaced atomically: a failed write leaves the previous file whole, so the daemon can
    // still start. 0600 from creation on, because the file can hold cluster_token.
    auto w = fs::write_atomic(path, *text, fs::WriteOptions{.mode = 0600, .create_parents = false});
    if (!w) return std::unexpected(ConfigError::io(w.error()));
    return {};
}

namespace {

// The file a link points to: the lock and the rewrite are about the file, not the link.
std::filesystem::path resolved(const std::filesystem::path& link_or_path) {
    std::error_code ec;
    if (std::filesystem::is_symlink(link_or_path, ec)) {
        auto target = std::filesystem::canonical(link_or_path, ec);
        if (!ec) return target;
    }
    return link_or_path;
}

// An exclusive flock on a lock file of its own (the configuration itself is replaced by rename
// on every save, so a lock on it would not outlive the first writer).
class FileLock {
public:
    static std::expected<FileLock, ConfigError> take(const std::filesystem::path& file) {
        if (auto parent = file.parent_path(); !parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return std::unexpected(ConfigError::io(ec));
        }
        auto lock_path = file;
        lock_path += ".lock";
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(ConfigError::io(std::error_code(errno, std::generic_category())));
        FileLock held(fd);
        // Writers hold it for a read and a write of a small file: a few seconds means a stuck one.
        for (int i = 0;; ++i) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
            if (errno != EWOULDBLOCK && errno != EINTR)
                return std::unexpected(ConfigError::io(std::error_code(errno, std::generic_category())));
            if (i >= 1000) return std::unexpected(ConfigError::io(std::error_code(ETIMEDOUT, std::generic_category())));
            ::usleep(10 * 1000);
        }
    }
    FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace

std::expected<bool, ConfigError> update_file(const std::filesystem::path& link_or_path, const Config& fallback,
                                             const std::function<bool(Config&)>& change) {
    auto path = resolved(link_or_path);
    auto lock = FileLock::take(path);
    if (!lock) return std::unexpected(lock.error());
    Config current;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto loaded = Config::load(path);
        // A file that does not read (being edited by hand, say) is never replaced by a guess.
        if (!loaded) return std::unexpected(loaded.error());
        current = std::move(*loaded);
    } else {
        current = fallback;
    }
    if (!change(current)) return false;
    if (auto saved = current.save(path); !saved) return std::unexpected(saved.error());
    return true;
}

std::expected<void, std::string> Config::validate_ports() const {
    if (p2p_port == 65535) return std::unexpected(fmt::format("p2p_port {} has no adjacent git port (u16 overflow)", p2p_port));
    if (api_port == p2p_port) return std::unexpected(fmt::format("api_port {} collides with p2p_port", api_port));
    unsigned git_port = p2p_port + 1u;
    if (api_port == git_port)
        return std::unexpected(fmt::format(
            "api_port {} collides with git protocol port {} (p2p_port {} + 1); space p2p_port values by 2 when "
            "running multiple daemons",
            api_port, git_port, p2p_port));
    return {};
}

std::optional<PeerId> Config::resolve_peer(std::string_view text) const {
    auto as_peer = [](std::string_view s) -> std::optional<PeerId> {
        auto id = PeerId::from_str(s);
        if (!id) return std::nullopt;
        return *id;
    };
    bool all_hex = text.size() == 64;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) all_hex = false;
    if (all_hex) return as_peer(text);

    if (auto it = peer_names.find(std::string(text)); it != peer_names.end()) return as_peer(it->second);

    auto hash = text.rfind('#');
    if (hash == std::string_view::npos) return std::nullopt;
    auto disc = text.substr(hash + 1);
    // An empty discriminator would match every value and pick an arbitrary peer.
    if (disc.empty()) return std::nullopt;
    for (const auto& [name, value] : peer_names)
        if (std::string_view(value).starts_with(disc)) return as_peer(value);
    return std::nullopt;
}

ComputeConfig& Config::enable_worker(std::optional<uint32_t> max_cpu_cores, std::optional<uint64_t> max_ram_mb,
                                     std::optional<uint64_t> hourly_rate_sats) {
    if (!compute) compute.emplace();
    compute->worker_enabled = true;
    if (max_cpu_cores) compute->max_cpu_cores = *max_cpu_cores;
    if (max_ram_mb) compute->max_ram_mb = *max_ram_mb;
    if (hourly_rate_sats) compute->hourly_rate_sats = *hourly_rate_sats;
    return *compute;
}

std::expected<Config, ConfigError> load_selected(const std::optional<std::filesystem::path>& explicit_path,
                                                 std::vector<std::string>* unknown) {
    if (explicit_path) return Config::load(*explicit_path, unknown);
    if (auto env = env_config_path()) return Config::load(*env, unknown);
    return Config::load_or_default(unknown);
}

}  // namespace mw_core::config
