// The registries and the ledger go to disk only when they changed, off the caller's thread, and a
// failed write is logged and tried again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/exit_flush.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "market/payments.hpp"
#include "services/state.hpp"
#include "services/state_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace marrowfen::api;

mw_core::PeerId peer(uint8_t b) {
    mw_core::PeerId::Bytes bytes{};
    bytes.fill(b);
    return mw_core::PeerId(bytes);
}

}  // namespace

class StateFilesTest : public ::testing::Test {
protected:
    mw_test::TempDir dir;
    std::optional<mw_test::ScopedEnv> home;
    mw_core::config::Config config;
    std::optional<AppState> state;

    void SetUp() override {
        home.emplace("HOME", (dir.path() / "home").string());
        config.data_dir = dir.path() / "data";
        config.enable_mdns = false;
        mw_core::log::set_filter("info");
    }
    void start() {
        state.reset();
        auto built = build_app_state(config, dir.path() / "config.toml",
                                     mw_core::Identity::from_seed(mw_core::Identity::Seed{9}), dir.path() / "identity.key",
                                     nullptr);
        ASSERT_TRUE(built) << built.error().message;
        state.emplace(std::move(*built));
    }
    void persist_all() {
        persist_trust(*state);
        persist_credit(*state);
        state->files->saver.flush();
    }
    static std::optional<std::pair<ino_t, timespec>> stamp(const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return std::make_pair(st.st_ino, st.st_mtim);
    }
};

TEST_F(StateFilesTest, NothingChangedNothingWritten) {
    // Files as another writer left them (spaces our writer would not put): a rewrite shows.
    fs::create_directories(config.data_dir);
    const std::string submitters = R"({ "submitters": { "0505050505050505050505050505050505050505050505050505050505050505": )"
                                   R"({ "submitted": 1, "runnable": 0, "junk": 0, "score": 0.5 } } })";
    std::ofstream(config.data_dir / "submitters.json") << submitters;
    start();
    ASSERT_EQ(state->submitters->entries().size(), 1u);
    const auto before = stamp(config.data_dir / "submitters.json");
    for (int i = 0; i < 3; ++i) persist_all();
    EXPECT_EQ(*mw_core::fs::read_file(config.data_dir / "submitters.json"), submitters);
    const auto after = stamp(config.data_dir / "submitters.json");
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->first, after->first) << "the file was replaced";
    EXPECT_FALSE(fs::exists(config.data_dir / "workers.json"));
    EXPECT_FALSE(fs::exists(config.data_dir / "mutual_credit.json"));
}

TEST_F(StateFilesTest, AChangeIsWrittenOnce) {
    start();
    state->submitters->record_junk(peer(1));
    state->credit->record_given(peer(2), 4);
    persist_all();
    // Python: json.dumps({"entries": {"02"*32: {"given_secs": 4, "taken_secs": 0}}, "paid": []},
    //                    separators=(",", ":"))
    EXPECT_EQ(*mw_core::fs::read_file(config.data_dir / "mutual_credit.json"),
              R"({"entries":{"0202020202020202020202020202020202020202020202020202020202020202":)"
              R"({"given_secs":4,"taken_secs":0}},"paid":[]})");
    ASSERT_TRUE(fs::exists(config.data_dir / "submitters.json"));
    const auto first = stamp(config.data_dir / "submitters.json");
    persist_all();
    EXPECT_EQ(stamp(config.data_dir / "submitters.json")->first, first->first);
    // What a restart reads back.
    start();
    EXPECT_EQ(state->submitters->entries().size(), 1u);
    EXPECT_EQ(state->credit->peers().size(), 1u);
}

TEST_F(StateFilesTest, AFailedWriteIsLoggedAndTriedAgain) {
    start();
    fs::create_directories(config.data_dir / "submitters.json" / "in-the-way");
    state->submitters->record_junk(peer(1));
    ::testing::internal::CaptureStdout();
    persist_all();
    const auto log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Failed to save " + (config.data_dir / "submitters.json").string() + ": "), std::string::npos)
        << log;
    fs::remove_all(config.data_dir / "submitters.json");
    persist_all();  // nothing changed since, but the last write failed
    EXPECT_TRUE(mw_core::fs::read_file(config.data_dir / "submitters.json")->starts_with(R"({"submitters":{"01)"));
}

TEST(FileSaver, TheExitFlushWaitsForWhatWasHandedOver) {
    // The daemon ends with _Exit and its state never destroyed: the exit flush is all there is.
    mw_test::TempDir dir;
    auto saver = std::make_unique<FileSaver>();
    const auto path = dir.path() / "late.json";
    saver->submit(path, [path]() -> std::expected<void, std::error_code> {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return mw_core::fs::write_atomic(path, std::string_view("{}"));
    });
    mw_core::exit_flush::run_all();
    EXPECT_TRUE(fs::exists(path));
}

TEST(FileSaver, AWaitForATicketEndsOnceItsWriteIsDone) {
    mw_test::TempDir dir;
    FileSaver saver;
    const auto path = dir.path() / "booked.json";
    const auto ticket = saver.submit(path, [path]() -> std::expected<void, std::error_code> {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return mw_core::fs::write_atomic(path, std::string_view("{}"));
    });
    EXPECT_EQ(saver.last_ticket(), ticket);
    boost::asio::io_context io;
    bool seen = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto wait = saver.written(ticket);
            co_await std::move(wait);
            seen = fs::exists(path);
        },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(seen) << "the wait ended before the file was written";
}
