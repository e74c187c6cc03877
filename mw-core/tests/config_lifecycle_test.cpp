// Around config.toml: default paths, first start, loading, saving (atomic, 0600), serialize
// failures, peer-name resolution, enabling the worker and MARROWFEN_CONFIG.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <thread>

#include "mw_core/config.hpp"
#include "mw_core/fs.hpp"
#include "test_env.hpp"

using namespace mw_core;
using namespace mw_core::config;

namespace {

// The two ids differ from the first digit on, so a short prefix such as 3f2a or a0b picks exactly
// one of them in the peer tests.
constexpr const char* kPA = "3f2a111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kPB = "a0b1222222222222222222222222222222222222222222222222222222222222";

unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    // A failed stat gives 0, so a missing file fails a comparison with 0600 instead of passing
    // unnoticed. The mask drops the file type bits that st_mode also holds.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

size_t entries(const std::filesystem::path& dir) {
    // The iterator leaves out "." and "..", so a folder with just the config file counts 1 and a
    // leftover temporary file makes it 2. A folder that does not exist makes the iterator throw.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// The placeholder lets a failed read show up as a text mismatch in the caller's comparison.
std::string read(const std::filesystem::path& p) { return fs::read_file(p).value_or("<unreadable>"); }

std::string golden(const char* name) { return read(std::filesystem::path(MW_TEST_DATA_DIR) / "config" / name); }

// A private HOME with no XDG override, so the default node folder is <home>/.config/marrowfen.
struct Home {
    // Must stay the first member: members are built in the order of declaration, and the
    // initialiser of home already uses this folder's path.
    mw_test::TempDir dir;
    mw_test::ScopedEnv home{"HOME", dir.path().string()};
    mw_test::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
    // Cleared as well, so that a value set in the shell running the tests cannot send the load to
    // some other file.
    mw_test::ScopedEnv cfg{"MARROWFEN_CONFIG", std::nullopt};
    std::filesystem::path node() const { return dir.path() / ".config" / "marrowfen"; }
    std::filesystem::path file() const { return node() / "config.toml"; }
};

// The umask belongs to the whole process. Restoring it in the destructor also covers the early
// return of a failed ASSERT, so later tests see the old value.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

}  // namespace

TEST(ConfigPaths, Defaults) {
    {
        mw_test::ScopedEnv home("HOME", "/home/alice");
        mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(default_data_dir(), "/home/alice/.config/marrowfen");
        EXPECT_EQ(default_config_path(), "/home/alice/.config/marrowfen/config.toml");
    }
    {
        mw_test::ScopedEnv home("HOME", "/home/alice");
        // A set XDG_CONFIG_HOME takes the place of <home>/.config as a whole, and HOME then plays
        // no part in the path.
        mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
        EXPECT_EQ(default_config_path(), "/xdg/marrowfen/config.toml");
    }
    for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // No HOME (or an empty one): the account's home from the password database.
        mw_test::ScopedEnv home("HOME", value);
        mw_test::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        auto pw = mw_test::passwd_file_home();
        // Without a usable password entry the base is the working directory, which gives
        // ./marrowfen. The last check in the loop makes sure that this fallback is not taken while
        // the account does have a home.
        std::filesystem::path base = pw ? *pw / ".config" : std::filesystem::path(".");
        EXPECT_EQ(default_data_dir(), base / "marrowfen");
        EXPECT_EQ(default_config_path(), base / "marrowfen" / "config.toml");
        EXPECT_EQ(Config::fresh_install().data_dir, base / "marrowfen");
        if (pw) {
            EXPECT_NE(default_data_dir(), "./marrowfen");
        }
    }
}

TEST(ConfigPaths, BuiltInBootstrapEntriesHaveTheFixedForm) {
    auto peers = default_bootstrap_peers();
    ASSERT_EQ(peers.size(), 3u);
    std::regex with_id(R"(/ip4/(\d{1,3}\.){3}\d{1,3}/tcp/9418/p2p/[1-9A-HJ-NP-Za-km-z]{52}/api/7878)");
    std::regex without_id(R"(/ip4/(\d{1,3}\.){3}\d{1,3}/tcp/9418/api/7878)");
    for (const auto& p : peers) EXPECT_TRUE(std::regex_match(p, with_id) || std::regex_match(p, without_id)) << p;
    // The fixed ports stay even when the record's own ports differ.
    Config c = Config::fresh_install();
    c.p2p_port = 1000;
    EXPECT_EQ(c.bootstrap_peers, peers);
}

TEST(ConfigLifecycle, FirstStartCreatesTheFileAt0600AndReadsItBack) {
    Home h;
    Umask open_umask(0);  // the mode must not depend on the umask
    ASSERT_FALSE(std::filesystem::exists(h.node()));
    // With no file and no folder in place this call has to create both. The checks that follow
    // look at the returned record and at the disk, since the two could differ.
    auto first = Config::load_or_default();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->data_dir, h.node());
    EXPECT_EQ(first->p2p_port, 9418);
    EXPECT_EQ(first->api_port, 7878);
    EXPECT_TRUE(first->enable_mdns);
    EXPECT_FALSE(first->compute);
    EXPECT_EQ(first->bootstrap_peers, default_bootstrap_peers());
    EXPECT_EQ(file_mode(h.file()), 0600u);
    EXPECT_EQ(entries(h.node()), 1u);  // the file only: no temporary left, nothing of data_dir made

#ifdef MW_BOOTSTRAP_IS_DEFAULT
    // Byte for byte the hand-written fresh file, with this home's data_dir.
    auto expected = golden("fresh_install.toml");
    const std::string golden_dir = "\"/home/alice/.config/marrowfen\"";
    // The quotes are part of the searched text, so just the whole value is exchanged. If the
    // golden file no longer held it, find would return npos and replace would throw.
    expected.replace(expected.find(golden_dir), golden_dir.size(), "\"" + h.node().string() + "\"");
    EXPECT_EQ(read(h.file()), expected);
#endif

    // The second call finds the file and takes the reading path, so equality shows that the fresh
    // record survived being written and read.
    auto second = Config::load_or_default();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, *first);
}

TEST(ConfigLifecycle, DamagedDefaultFileIsReportedAndKept) {
    Home h;
    std::filesystem::create_directories(h.node());
    // Valid TOML, but with just two of the six required keys. The error has to name the other four
    // at once, and the file must stay as it was instead of being replaced by fresh defaults.
    const std::string damaged = "p2p_port = 9418\napi_port = 7878\n";
    ASSERT_TRUE(fs::write_atomic(h.file(), damaged));
    auto r = Config::load_or_default();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);
    EXPECT_EQ(r.error().message(),
              "parse error: missing fields `data_dir`, `auto_seed`, `max_upload_rate`, `max_download_rate`");
    EXPECT_EQ(read(h.file()), damaged);
}

TEST(ConfigLifecycle, LoadOfAMissingPathIsIoAndCreatesNothing) {
    mw_test::TempDir dir;
    // The parent folder is missing too, so a load that created folders on its way would be caught
    // by the last check.
    auto path = dir.path() / "sub" / "config.toml";
    auto r = Config::load(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
    // The same failure is seen in three forms: message adds the kind in words, debug wraps the
    // text in the name of the kind, and source gives the bare system text. The 2 is ENOENT.
    EXPECT_EQ(r.error().message(), "io error: No such file or directory (os error 2)");
    EXPECT_EQ(r.error().debug(), "Io(No such file or directory (os error 2))");
    EXPECT_EQ(r.error().source(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));
}

TEST(ConfigLifecycle, TextThatIsNotUtf8IsIo) {
    mw_test::TempDir dir;
    auto path = dir.path() / "config.toml";
    // The byte FF cannot occur in UTF-8. The text is refused as a failed read, with an io error,
    // and not as a parse error.
    ASSERT_TRUE(fs::write_atomic(path, std::string_view("data_dir = \"\xff\"\n")));
    auto r = Config::load(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error: stream did not contain valid UTF-8");
}

TEST(ConfigLifecycle, SaveCreatesFoldersReplacesWholeAndSets0600) {
    mw_test::TempDir dir;
    Umask open_umask(0);
    auto path = dir.path() / "a" / "b" / "config.toml";
    Config c;
    c.data_dir = dir.path();
    c.cluster_token = "token";
    ASSERT_TRUE(c.save(path));
    EXPECT_EQ(file_mode(path), 0600u);
    // A file that was wider before is narrowed, and its old content is gone entirely.
    ::chmod(path.c_str(), 0644);
    // With the token gone, any remains of the first text would show in the comparison with to_toml
    // below. The mode was widened to 0644 just before, so keeping the mode of the old file would
    // fail as well.
    c.cluster_token.reset();
    ASSERT_TRUE(c.save(path));
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(read(path), c.to_toml().value());
    EXPECT_EQ(entries(path.parent_path()), 1u);
    // Calling value() on a failed load throws, which fails the test without a separate check.
    EXPECT_EQ(Config::load(path).value(), c);
}

TEST(ConfigLifecycle, UnknownKeysAreGoneAfterTheNextSave) {
    mw_test::TempDir dir;
    auto path = dir.path() / "config.toml";
    // The six required keys and one complete repos entry, plus one stray key at the root and one
    // inside the entry. A record holds no place for the strays, so saving what was loaded drops
    // them while the known values stay equal.
    ASSERT_TRUE(fs::write_atomic(path, "data_dir = \"/d\"\np2p_port = 1\napi_port = 2\nauto_seed = true\n"
                                       "max_upload_rate = 0\nmax_download_rate = 0\nshiny = true\n"
                                       "[[repos]]\nname = \"r\"\npath = \"/r\"\nowner = \"" + std::string(kPA) +
                                           "\"\nseeding = true\nlegacy = 1\n"));
    auto c = Config::load(path);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->save(path));
    auto text = read(path);
    EXPECT_EQ(text.find("shiny"), std::string::npos);
    EXPECT_EQ(text.find("legacy"), std::string::npos);
    EXPECT_EQ(Config::load(path).value(), *c);
}

// The mend: a save that fails while writing leaves the previous file whole, so the daemon can
// still start from it, and leaves no temporary behind.
TEST(ConfigLifecycle, FailedWriteKeepsThePreviousFile) {
    mw_test::TempDir dir;
    auto path = dir.path() / "config.toml";
    Config before;
    before.data_dir = "/before";
    ASSERT_TRUE(before.save(path));
    auto old_text = read(path);

    Config after = before;
    after.data_dir = "/after";
    // The peer list makes the new text long enough to run into the limit of 64 bytes set below, so
    // the write breaks off part way.
    after.bootstrap_peers = default_bootstrap_peers();
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit raises SIGXFSZ, whose default action ends the process. With
    // the signal ignored the write fails with EFBIG instead, the error 27 expected below.
    auto prev = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // The soft limit alone is lowered. The hard limit stays, so the old value can be put back
    // without special rights.
    lim.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Limit and signal handler are put back right after this call and before any check, because a
    // failed ASSERT returns at once and would leave the limit on for the rest of the process.
    auto r = after.save(path);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, prev);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
    EXPECT_EQ(r.error().message(), "io error: File too large (os error 27)");
    EXPECT_EQ(read(path), old_text);
    EXPECT_EQ(Config::load(path).value(), before);
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(ConfigLifecycle, UnwritableRecordsAreSerializeErrorsAndWriteNothing) {
    struct Case {
        const char* name;
        // A plain function pointer is enough here because the lambdas in the table capture
        // nothing.
        void (*change)(Config&);
        const char* message;
    };
    // TOML integers are signed 64-bit here, so 9223372036854775808, which is 2^63, is the first
    // value too large. The broken texts differ in kind: FF is no UTF-8 byte at all, C3 and E2 82
    // are cut-off characters, and 80 is a continuation byte without a lead byte.
    const Case cases[] = {
        {"data_dir not UTF-8", [](Config& c) { c.data_dir = std::string("/d\xff"); },
         "serialize error: path contains invalid UTF-8 characters"},
        {"repo path not UTF-8",
         [](Config& c) { c.repos.push_back(RepoConfig{"r", std::string("/\xc3"), PeerId{}, std::nullopt, true}); },
         "serialize error: path contains invalid UTF-8 characters"},
        {"key store path not UTF-8",
         [](Config& c) {
             c.payments.evm.push_back(EvmDaemonConfig{"base", "u", "0x1", "", std::string("/k\x80"), std::nullopt});
         },
         "serialize error: path contains invalid UTF-8 characters"},
        {"rate above the largest TOML integer", [](Config& c) { c.max_upload_rate = 9223372036854775808ull; },
         "serialize error: u64 value 9223372036854775808 is out of range for a TOML integer (at most "
         "9223372036854775807)"},
        {"compute u64 above the largest TOML integer", [](Config& c) { c.enable_worker(std::nullopt, UINT64_MAX); },
         "serialize error: u64 value 18446744073709551615 is out of range for a TOML integer (at most "
         "9223372036854775807)"},
        {"text not UTF-8", [](Config& c) { c.peer_names["x"] = "\xe2\x82"; },
         "serialize error: string contains invalid UTF-8 characters"},
    };
    for (const auto& k : cases) {
        mw_test::TempDir dir;
        auto path = dir.path() / "config.toml";
        Config c;
        k.change(c);
        auto r = c.save(path);
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error().kind(), ConfigError::Kind::Serialize) << k.name;
        EXPECT_EQ(r.error().message(), k.message) << k.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << k.name;
    }
    // The other side of the limit: 2^63 - 1 still has to be written.
    Config largest;
    largest.max_download_rate = 9223372036854775807ull;
    EXPECT_TRUE(largest.to_toml());
}

TEST(ConfigLifecycle, AwkwardTextsSurviveTheRoundTrip) {
    Config c;
    c.data_dir = "/srv/mörk fen/\"q\"";
    // The backslash at the end would escape the closing quote if it were written raw, and the
    // control characters 01, 1F and 7F may not stand unescaped in a TOML string.
    c.cluster_token = std::string("tab\there\x01\x1f\x7f end\\");
    // These names need quoted keys. Written bare, a.b would read back as a table a holding b, and
    // [x], a line break or an empty name would not parse as keys.
    c.peer_names = {{"", kPA}, {"a.b", kPB}, {"quote\"key", "x"}, {"ünï", kPA}, {"[x]", "y"}, {"new\nline", "z"}};
    c.acl_grants = {{"my repo.git", {AclGrantConfig{*PeerId::from_str(kPA), "refs/heads/\"*\""}}}};
    c.model_acl_grants = {{"org/model:7b", {*PeerId::from_str(kPB)}}};
    // The CR LF inside the description must come back as those two characters and not as a single
    // line end.
    c.repos.push_back(RepoConfig{"r\"1", "/r", *PeerId::from_str(kPB), "line\r\nbreak", true});
    auto text = c.to_toml();
    ASSERT_TRUE(text);
    auto back = Config::from_toml(*text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, c);
}

TEST(ConfigResolvePeer, Table) {
    Config c;
    c.peer_names = {
        {"alice", kPA},
        {"bob", kPB},
        {"broken", "not-hex"},
        {"carol#3f2a", "junk"},
        {"dave#", kPB},
    };
    auto A = *PeerId::from_str(kPA);
    auto B = *PeerId::from_str(kPB);
    std::string upper = kPA;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Takes 63 digits of the real id and adds one letter past f, so the length is right but the
    // text is not hex.
    std::string almost_hex = std::string(kPA).substr(0, 63) + "g";
    Config with_almost = c;
    with_almost.peer_names[almost_hex] = kPB;

    struct Case {
        const Config* cfg;
        std::string text;
        std::optional<PeerId> want;
    };
    // Text resolves as a full hex id, as an exact name, or by the part after the last "#" as a
    // prefix of a stored id. For "bob#3f2a" no such name exists, so 3f2a is compared with the
    // stored values and finds the id of alice, although bob has another one. The prefix a0b1 fits
    // both bob and "dave#", but these hold the same id, so the answer is still clear.
    const Case cases[] = {
        {&c, kPA, A},
        {&c, upper, A},                 // either case of hex
        {&c, almost_hex, std::nullopt}, // 64 bytes with one non-hex: a name, and not a known one
        {&with_almost, almost_hex, B},
        {&c, "alice", A},
        {&c, "Alice", std::nullopt},    // names match case-sensitively
        {&c, "bob#3f2a", A},            // the name before "#" is not compared
        {&c, "alice#3f2b", std::nullopt},
        {&c, "x#a0b1", B},
        {&c, "#3f2a11", A},
        {&c, "a#b#a0b", B},             // the part after the last "#"
        {&c, "alice#3F2A", std::nullopt}, // prefixes compare byte for byte
        {&c, "broken", std::nullopt},   // a value that is not a peer id
        {&c, "carol#3f2a", std::nullopt}, // an exact name wins and is final, even when its value is bad
        {&c, "nobody", std::nullopt},
        {&c, "alice#", std::nullopt},   // empty discriminator: no arbitrary pick
        {&c, "#", std::nullopt},
        {&c, "dave#", B},               // but a name that itself ends in "#" still resolves
    };
    for (const auto& k : cases) EXPECT_EQ(k.cfg->resolve_peer(k.text), k.want) << k.text;

    Config empty;
    // A prefix needs stored ids to search, so an empty table gives nothing, while a full id
    // resolves without any entry.
    EXPECT_EQ(empty.resolve_peer("x#3f2a"), std::nullopt);
    EXPECT_EQ(empty.resolve_peer(kPB), B);
}

TEST(ConfigWorker, EnableCreatesDefaultsAndAppliesOverrides) {
    Config c;
    // The arguments are cores, memory and hourly rate, in that order. An absent one leaves its
    // field alone, which for a new record means the default.
    auto& k = c.enable_worker(std::nullopt, 8192, std::nullopt);
    ComputeConfig want;
    want.worker_enabled = true;
    want.max_ram_mb = 8192;
    EXPECT_EQ(k, want);
    k.execution_mode = ExecutionMode::Local;  // the caller may change more through the reference
    EXPECT_EQ(c.compute->execution_mode, ExecutionMode::Local);

    // The worker is switched off and a limit changed by hand, so the second call shows that it
    // turns the worker on again without rebuilding the record: memory, disk and mode keep their
    // values, while cores and rate are replaced.
    c.compute->worker_enabled = false;
    c.compute->max_disk_mb = 1;
    c.enable_worker(6, std::nullopt, 42);
    EXPECT_TRUE(c.compute->worker_enabled);
    EXPECT_EQ(c.compute->max_cpu_cores, 6u);
    EXPECT_EQ(c.compute->max_ram_mb, 8192u);
    EXPECT_EQ(c.compute->hourly_rate_sats, 42u);
    EXPECT_EQ(c.compute->max_disk_mb, 1u);
    EXPECT_EQ(c.compute->execution_mode, ExecutionMode::Local);
}

TEST(ConfigSelect, ExplicitPathThenEnvironmentThenDefault) {
    Home h;
    mw_test::TempDir other;
    auto elsewhere = other.path() / "mine.toml";
    Config mine;
    mine.data_dir = "/mine";
    ASSERT_TRUE(mine.save(elsewhere));

    // An explicit or environment path that does not exist is an error, and nothing is created.
    auto missing = other.path() / "none.toml";
    // Home gives a usable default location, so success here would mean that the missing path was
    // silently passed over.
    auto r = load_selected(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
    {
        mw_test::ScopedEnv env("MARROWFEN_CONFIG", missing.string());
        EXPECT_EQ(env_config_path(), missing);
        r = load_selected(std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
        // A missing path from the environment must not fall back to a first start, which would
        // have created the default folder.
        EXPECT_FALSE(std::filesystem::exists(h.node()));
        EXPECT_FALSE(std::filesystem::exists(missing));

        // The explicit path wins over the environment.
        EXPECT_EQ(load_selected(elsewhere).value(), mine);
    }
    {
        // Taken unchanged: surrounding blanks are part of the name.
        mw_test::ScopedEnv env("MARROWFEN_CONFIG", " " + elsewhere.string());
        // With the blank in front the text is a relative path to a file that does not exist.
        // Trimming it would find the saved file and make this check fail.
        EXPECT_FALSE(load_selected(std::nullopt));
    }
    {
        mw_test::ScopedEnv env("MARROWFEN_CONFIG", elsewhere.string());
        EXPECT_EQ(load_selected(std::nullopt).value(), mine);
        EXPECT_FALSE(std::filesystem::exists(h.node()));
    }
    {
        // This block has to come last: it falls through to a first start and creates the default
        // folder, which the earlier blocks require to be absent.
        mw_test::ScopedEnv env("MARROWFEN_CONFIG", "\xff.toml");  // not valid text: ignored
        EXPECT_EQ(env_config_path(), std::nullopt);
        auto fresh = load_selected(std::nullopt);
        ASSERT_TRUE(fresh) << fresh.error().message();
        EXPECT_TRUE(std::filesystem::exists(h.file()));
        EXPECT_EQ(*fresh, Config::fresh_install());
    }
}

TEST(ConfigLifecycle, SaveWritesThroughASymbolicLink) {
    mw_test::TempDir dir;
    auto target = dir.path() / "dotfiles" / "marrowfen.toml";
    auto link = dir.path() / "config.toml";
    Config c;
    c.data_dir = "/one";
    ASSERT_TRUE(c.save(target));
    // Replacing a file by renaming a temporary one over the link's own path would turn the link
    // into a plain file and leave the target at "/one". The save has to follow the link first.
    std::filesystem::create_symlink(target, link);
    c.data_dir = "/two";
    ASSERT_TRUE(c.save(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Config::load(target).value().data_dir, "/two");
    EXPECT_EQ(file_mode(target), 0600u);
    // Any temporary file beside the target must be gone too, not just one beside the link.
    EXPECT_EQ(entries(target.parent_path()), 1u);
}

TEST(ConfigUpdate, WritersOfOneFileKeepEachOthersChanges) {
    mw_test::TempDir dir;
    auto path = dir.path() / "config.toml";
    Config fallback;
    fallback.data_dir = "/data";
    // Two writers, each holding the copy it started with, as the daemon and the command line do.
    auto writer = [&](char tag) {
        for (int i = 0; i < 20; ++i) {
            // The file does not exist at first, so the earliest update starts from fallback. Later
            // ones must start from what is on disk: working from fallback again would drop the
            // entries added so far.
            auto r = update_file(path, fallback, [&](Config& c) {
                RepoConfig repo;
                // The names run from a0 to a19 and b0 to b19. A total of 40 is reached just when
                // reading, changing and writing happen as one step; otherwise one thread would
                // overwrite an entry of the other.
                repo.name = std::string(1, tag) + std::to_string(i);
                repo.path = "/r";
                c.repos.push_back(repo);
                return true;
            });
            // Inside a lambda a failed ASSERT leaves the lambda alone, so the thread stops early
            // and the count after the joins fails as well.
            ASSERT_TRUE(r && *r);
        }
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    auto loaded = Config::load(path).value();
    EXPECT_EQ(loaded.data_dir, "/data");
    EXPECT_EQ(loaded.repos.size(), 40u);
    EXPECT_EQ(file_mode(path), 0600u);

    // A change that declines writes nothing; a file that does not read is never replaced.
    const auto before = read(path);
    // The result holds false rather than an error: declining to change anything is a normal
    // outcome.
    EXPECT_EQ(update_file(path, fallback, [](Config&) { return false; }).value(), false);
    EXPECT_EQ(read(path), before);
    // An unclosed array, so the file exists but does not parse. The fallback is meant for a
    // missing file and must not replace this one.
    ASSERT_TRUE(fs::write_atomic(path, std::string_view("data_dir = [")));
    EXPECT_FALSE(update_file(path, fallback, [](Config&) { return true; }));
    EXPECT_EQ(read(path), "data_dir = [");
}
