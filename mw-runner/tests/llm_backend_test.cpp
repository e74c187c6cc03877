/*
 * Checks run_inference, which returns the runner's whole answer, and run_inference_stream, which
 * hands it over in pieces, against a fake runner whose behaviour is picked by the first line of
 * the prompt. whole and streamed drive these coroutines to their end from plain test code. Many
 * tests send the same mode down both paths, so that errors, limits and the killing of processes
 * agree. The fake leaves pid and time files in the work folder, from which the tests learn whether
 * processes are gone and when output was written. Utf8Chunker is tested alone at the end.
 */
#include "mw_runner/llm_backend.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "mw_core/fs.hpp"
#include "run_sync.hpp"
#include "runner_fixture.hpp"

namespace mw_compute::llm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mw_runner_test::gone_soon;
using mw_runner_test::read_pid;
using mw_runner_test::ScopedEnv;
using mw_runner_test::TempDir;
using Kind = StreamItem::Kind;

const std::string kFake = MW_TEST_DATA_DIR "/fake_llm.sh";
const std::string kEuro = "\xe2\x82\xac";
const std::string kFffd = "\xef\xbf\xbd";

LlmRequest request(std::map<std::string, std::string> with) {
    // emplace does not overwrite, so a test that passes its own model keeps it.
    with.emplace("model", "tiny");
    auto r = LlmRequest::from_with(with);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return *r;
}
// The fake runner does what the prompt's first line names.
LlmRequest mode(const std::string& m, uint64_t timeout_secs = 30) {
    return request({{"prompt", m + "\n"}, {"timeout-secs", std::to_string(timeout_secs)}});
}

std::expected<LlmOutcome, RunError> whole(const std::string& backend, const LlmRequest& req, const std::filesystem::path& dir) {
    const std::string model = "/models/tiny.gguf";
    auto task = run_inference(backend, model, req, dir);
    return testutil::run_sync(std::move(task));
}

struct Arrival {
    StreamItem item;
    Clock::duration at;  // since the stream was started
    // Wall clock time, because it is compared with times the fake runner took from date; a steady
    // clock has no common zero with those.
    std::chrono::system_clock::time_point wall;
};
// If start_error is set, the stream never began and items is empty.
struct Streamed {
    std::optional<RunError> start_error;
    std::vector<Arrival> items;
    // Joins the chunks only: the text of an Error item is a message, not output of the model.
    std::string text() const {
        std::string s;
        for (const auto& a : items)
            if (a.item.kind == Kind::Chunk) s += a.item.text;
        return s;
    }
    // Needs at least one item, so tests check items or start_error first where a stream may give
    // none.
    const StreamItem& last() const { return items.back().item; }
};

// The arguments are taken by value so that they live in the coroutine's own frame across every
// suspension.
Task<Streamed> read_stream(std::string backend, LlmRequest req, std::filesystem::path dir, size_t stop_after) {
    Streamed s;
    const auto t0 = Clock::now();
    const std::string model = "/models/tiny.gguf";
    auto started = co_await run_inference_stream(backend, model, req, dir);
    if (!started) {
        s.start_error = started.error();
        co_return s;
    }
    for (;;) {
        // The count is checked before the next item is asked for, so a stop_after of 1 takes
        // exactly one item. Returning destroys started while the runner may still be writing. The
        // default SIZE_MAX is never reached.
        if (s.items.size() == stop_after) co_return s;  // the receiver goes away here
        auto item = co_await started->next();
        if (!item) break;
        s.items.push_back({std::move(*item), Clock::now() - t0, std::chrono::system_clock::now()});
    }
    // Nothing follows the last item.
    auto more = co_await started->next();
    // Asking again after the end must give an empty result at once instead of waiting or repeating
    // the last item.
    EXPECT_FALSE(more.has_value());
    co_return s;
}

// On an io_context run by `threads` threads, as in the daemon.
Streamed streamed(const std::string& backend, const LlmRequest& req, const std::filesystem::path& dir, size_t stop_after = SIZE_MAX,
                  int threads = 1) {
    boost::asio::io_context io;
    std::optional<Streamed> out;
    std::exception_ptr err;
    auto task = read_stream(backend, req, dir, stop_after);
    // This handler runs on whichever thread finishes the coroutine. It needs no lock, because out
    // and err are read only after the pool is joined.
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Streamed s) {
        if (e) err = e;
        else out = std::move(s);
    });
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread runs the io_context too: with threads set to 3, two
    // are added here.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    // run returns only when no work is left, which includes tasks the stream started itself. A
    // stream task that kept going after its receiver left would therefore hold the test here.
    io.run();
    for (auto& t : pool) t.join();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

// A time the fake runner noted with `date +%s%N`.
std::chrono::system_clock::time_point written_at(const std::filesystem::path& file) {
    const auto text = mw_core::fs::read_file(file);
    EXPECT_TRUE(text.has_value()) << file;
    // The file holds nanoseconds since the epoch. If it is missing, 0 gives the epoch itself,
    // which is earlier than any arrival, so the order checks fail as well.
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(std::stoll(text.value_or("0"))));
}

std::vector<std::string> chunks(const Streamed& s) {
    std::vector<std::string> out;
    for (const auto& a : s.items)
        if (a.item.kind == Kind::Chunk) out.push_back(a.item.text);
    return out;
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    // Each piece must end in a NUL, and anything after the last one is dropped. The separator
    // keeps an argument that contains spaces or quotes in one piece.
    for (size_t at; (at = s.find('\0', from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
    return out;
}

// Output of a shell pipeline, the independent reference for the runner's bytes.
std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[65536];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

TEST(LlmBackend, ResolvesTheRunnerFromEnvironmentThenConfiguration) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> configured;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "llama-cli"},
        {std::nullopt, "  /opt/llama/run  ", "/opt/llama/run"},
        {std::nullopt, " \t ", "llama-cli"},
        {" my-runner\n", "/opt/llama/run", "my-runner"},
        {"   ", "/opt/llama/run", "/opt/llama/run"},
        {"", std::nullopt, "llama-cli"},
        {"bad\xff", "conf", "conf"},  // not text
    };
    for (const auto& c : cases) {
        ScopedEnv env("MF_LLM_BACKEND", c.env);
        EXPECT_EQ(resolve_backend(c.configured), c.expected) << c.env.value_or("(unset)");
    }
}

TEST(LlmBackend, RunnerGetsTheArgumentVectorNullInputAndDaemonFolder) {
    TempDir dir;
    const std::string cwd = std::filesystem::current_path().string();
    const std::string prompt_file = (dir.path() / "prompt.txt").string();
    // The system text is trimmed and passed as one argument, so the -n 3 inside it cannot act as
    // an option. Without settings the runner gets 256 tokens and a temperature of 0.7; a
    // temperature of 1 is written as 1, without decimals.
    struct Case {
        std::map<std::string, std::string> with;
        std::vector<std::string> argv;
    } cases[] = {
        {{{"prompt", "args\n"}},
         {"-m", "/models/tiny.gguf", "-f", prompt_file, "-n", "256", "--temp", "0.7", "--no-display-prompt", "--no-warmup"}},
        {{{"prompt", "args\n"}, {"max-tokens", "12"}, {"temperature", "0.25"}, {"system", "  be 'brief' -n 3 "}},
         {"-m", "/models/tiny.gguf", "-f", prompt_file, "-n", "12", "--temp", "0.25", "--no-display-prompt", "--no-warmup",
          "--system-prompt", "be 'brief' -n 3"}},
        {{{"prompt", "args\n"}, {"temperature", "1"}},
         {"-m", "/models/tiny.gguf", "-f", prompt_file, "-n", "256", "--temp", "1", "--no-display-prompt", "--no-warmup"}},
    };
    for (const auto& c : cases) {
        auto got = whole(kFake, request(c.with), dir.path());
        ASSERT_TRUE(got.has_value()) << got.error().message;
        auto expected = c.argv;
        // After its arguments the fake reports its standard input and its current folder. The
        // folder must be that of the calling process, not the work folder that holds the prompt
        // file.
        expected.push_back("/dev/null");
        expected.push_back(cwd);
        EXPECT_EQ(split_nul(got->completion), expected);
        EXPECT_EQ(got->backend, kFake);
        EXPECT_FALSE(got->truncated);
    }
}

TEST(LlmBackend, PromptReachesTheRunnerByteForByteInAPrivateFile) {
    TempDir dir;
    // The older file is longer than the start of the new prompt, so writing without truncation
    // would leave a tail behind.
    mw_runner_test::write_file(dir.path() / "prompt.txt", "an earlier, much longer prompt that must not survive\n");
    const std::string prompt = "echo\n  it's \"quoted\" $HOME `x` " + kEuro + "\n\ttail without newline";
    auto got = whole(kFake, request({{"prompt", prompt}}), dir.path());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->completion, prompt);
    EXPECT_EQ(mw_core::fs::read_file(dir.path() / "prompt.txt").value(), prompt);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "prompt.txt").c_str(), &st), 0);
    // Only the owner may read or write the prompt, even though a file of that name was there
    // before.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LlmBackend, StartFailuresComeBackBeforeAnyOutput) {
    TempDir dir;
    // A runner that cannot be found, by path or by name, is a Start failure with the system's text
    // as its cause. An empty runner name or a missing work folder is Other, with everything in the
    // message. The stream must report the same before it gives any item.
    struct Case {
        std::string backend;
        std::filesystem::path work;
        std::string message;
        std::vector<std::string> causes;
        RunFailure kind;
    } cases[] = {
        {"", dir.path(), "no llm backend configured", {}, RunFailure::Other},
        {"/nonexistent/llama-cli", dir.path(), "failed to spawn llm backend", {"No such file or directory (os error 2)"},
         RunFailure::Start},
        {"mf-no-such-llm-runner", dir.path(), "failed to spawn llm backend", {"No such file or directory (os error 2)"},
         RunFailure::Start},
        {kFake, dir.path() / "missing", "No such file or directory (os error 2)", {}, RunFailure::Other},
    };
    for (const auto& c : cases) {
        auto got = whole(c.backend, mode("echo"), c.work);
        ASSERT_FALSE(got.has_value()) << c.backend;
        EXPECT_EQ(got.error().message, c.message) << c.backend;
        EXPECT_EQ(got.error().causes, c.causes) << c.backend;
        EXPECT_EQ(got.error().kind, c.kind) << c.backend;

        auto s = streamed(c.backend, mode("echo"), c.work);
        ASSERT_TRUE(s.start_error.has_value()) << c.backend;
        EXPECT_EQ(s.start_error->message, c.message);
        EXPECT_EQ(s.start_error->kind, c.kind) << c.backend;
        EXPECT_TRUE(s.items.empty());
    }
}

TEST(LlmBackend, ChunksArriveAsTheRunnerWritesThem) {
    // One thread and three must give the same pieces in the same order.
    for (int threads : {1, 3}) {
        TempDir dir;
        auto s = streamed(kFake, mode("chunks"), dir.path(), SIZE_MAX, threads);
        ASSERT_FALSE(s.start_error) << s.start_error->message;
        EXPECT_EQ(chunks(s), (std::vector<std::string>{"one ", "two ", "three"}));
        // Three chunks and the End item.
        ASSERT_EQ(s.items.size(), 4u);
        EXPECT_EQ(s.last().kind, Kind::End);
        EXPECT_FALSE(s.last().truncated);
        // Each piece is here before the runner writes the next one.
        EXPECT_LT(s.items[0].wall, written_at(dir.path() / "two.at"));
        // Had the output been collected first, the second piece would carry a later time than the
        // file written just before the third.
        EXPECT_LT(s.items[1].wall, written_at(dir.path() / "three.at"));
        EXPECT_GE(s.last().elapsed_ms, 900u);
    }
    TempDir dir;
    auto got = whole(kFake, mode("chunks"), dir.path());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->completion, "one two three");
    EXPECT_GE(got->elapsed_ms, 900u);
}

TEST(LlmBackend, CharacterSplitAcrossWritesStaysWhole) {
    TempDir dir;
    auto s = streamed(kFake, mode("split"), dir.path());
    // "A" is handed on at once, while the first bytes of the euro sign wait for the rest. Bytes
    // that never complete a character come out as U+FFFD.
    EXPECT_EQ(chunks(s), (std::vector<std::string>{"A", kEuro + "B" + kFffd}));
    EXPECT_EQ(s.last().kind, Kind::End);
    auto got = whole(kFake, mode("split"), dir.path());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->completion, "A" + kEuro + "B" + kFffd);
}

TEST(LlmBackend, OutputBeyondTheCapIsCutAndMarked) {
    const std::string reference = shell_output("seq 1 60000");
    // The numbers 1 to 60000 with their newlines take 348894 bytes, more than the 262144 kept, so
    // the cut is sure to be reached.
    ASSERT_GT(reference.size(), kOutputCap);
    TempDir dir;
    auto got = whole(kFake, mode("big"), dir.path());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(got->truncated);
    EXPECT_EQ(got->completion, shell_output("seq 1 60000 | head -c 262144"));

    auto s = streamed(kFake, mode("big"), dir.path());
    ASSERT_EQ(s.last().kind, Kind::End);
    EXPECT_TRUE(s.last().truncated);
    // Streaming drops the whole block that crosses the cap.
    const std::string text = s.text();
    EXPECT_LE(text.size(), kOutputCap);
    // The whole answer is cut exactly at the cap, but the stream stops at a block boundary, so its
    // text may fall short by less than one block. What did arrive must be an unbroken start of the
    // output.
    EXPECT_GT(text.size(), kOutputCap - kStreamBlock);
    EXPECT_EQ(text, reference.substr(0, text.size()));
}

TEST(LlmBackend, FailedRunnerReportsItsStatusAndStandardError) {
    std::string e500;
    // Each of these characters takes two bytes, so the expected error text is 1000 bytes long and
    // shows that it is not cut at 500 bytes or inside a character.
    for (int i = 0; i < 500; ++i) e500 += "\xc3\xa9";
    struct Case {
        std::string mode;
        std::string message;
        std::string ended;
    } cases[] = {
        {"fail", "llm backend exited exit status: 3: " + e500, "exit status: 3"},
        {"signal", "llm backend exited signal: 15 (SIGTERM): ", "signal: 15 (SIGTERM)"},
        {"nonsense", "llm backend exited exit status: 65: fake-llm: unknown mode\n", "exit status: 65"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto got = whole(kFake, mode(c.mode), dir.path());
        ASSERT_FALSE(got.has_value()) << c.mode;
        EXPECT_EQ(got.error().message, c.message);
        EXPECT_EQ(got.error().kind, RunFailure::Exited) << c.mode;
        EXPECT_EQ(got.error().ended, c.ended) << c.mode;
        auto s = streamed(kFake, mode(c.mode), dir.path());
        // A runner that fails without output gives a single Error item and no End, with the same
        // message as the whole answer.
        ASSERT_EQ(s.items.size(), 1u) << c.mode;
        EXPECT_EQ(s.last().kind, Kind::Error);
        EXPECT_EQ(s.last().text, c.message);
    }
}

TEST(LlmBackend, RunnerPastItsTimeOutIsKilledWithItsGroup) {
    for (const std::string m : {"slow", "closed"}) {
        TempDir dir;
        const auto t0 = Clock::now();
        // The limit is 1 second, and the 5 second bound leaves room for a slow machine while still
        // proving that the runner was not waited for.
        auto got = whole(kFake, mode(m, 1), dir.path());
        EXPECT_LT(Clock::now() - t0, 5s) << m;
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "llm backend timed out");
        if (m == "slow") {
            EXPECT_TRUE(gone_soon(read_pid(dir.path() / "runner.pid")));
            // The runner's child must go too, which killing the runner's process alone would not
            // do.
            EXPECT_TRUE(gone_soon(read_pid(dir.path() / "child.pid")));
        }

        TempDir sdir;
        const auto t1 = Clock::now();
        auto s = streamed(kFake, mode(m, 1), sdir.path());
        EXPECT_LT(Clock::now() - t1, 5s) << m;
        ASSERT_FALSE(s.items.empty());
        EXPECT_EQ(s.last().kind, Kind::Error);
        EXPECT_EQ(s.last().text, "llm backend timed out");
        // Text that came before the time-out has already been handed over and stays with the
        // receiver; the whole answer reports only the error.
        EXPECT_EQ(chunks(s), m == "slow" ? std::vector<std::string>{"started"} : std::vector<std::string>{});
        if (m == "slow") {
            EXPECT_TRUE(gone_soon(read_pid(sdir.path() / "child.pid")));
        }
    }
}

TEST(LlmBackend, CallerThatStopsWaitingStopsTheRunner) {
    TempDir dir;
    const auto t0 = Clock::now();
    auto race = [&]() -> Task<size_t> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The caller gives up once the runner and its child are up, however slow the machine is.
        auto started = [&]() -> Task<void> {
            boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
            // Polls every 10 ms, at most 1000 times, so the wait ends after about 10 seconds even
            // if the child never appears.
            for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "child.pid"); ++i) {
                tick.expires_after(10ms);
                co_await tick.async_wait(boost::asio::use_awaitable);
            }
        };
        auto run = run_inference(kFake, "/models/tiny.gguf", mode("slow"), dir.path());
        auto wait = started();
        // The first side to finish cancels the other, and the result comes only when both have
        // ended. run_inference must therefore react to the cancellation; index 1 says that the
        // wait finished first.
        auto first = co_await (std::move(run) || std::move(wait));
        co_return first.index();
    };
    EXPECT_EQ(testutil::run_sync(race()), 1u);
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_TRUE(gone_soon(read_pid(dir.path() / "runner.pid")));
    EXPECT_TRUE(gone_soon(read_pid(dir.path() / "child.pid")));
}

TEST(LlmBackend, LeftoverProcessesDoNotHoldTheAnswer) {
    TempDir dir;
    const auto t0 = Clock::now();
    auto got = whole(kFake, mode("leftover"), dir.path());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->completion, "done");
    // Well under the 30 second time-out that mode sets, so an answer held back until a leftover
    // child is stopped by that limit would fail here.
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_TRUE(gone_soon(read_pid(dir.path() / "child.pid")));

    TempDir sdir;
    auto s = streamed(kFake, mode("leftover"), sdir.path());
    EXPECT_EQ(chunks(s), std::vector<std::string>{"done"});
    EXPECT_EQ(s.last().kind, Kind::End);
    EXPECT_TRUE(gone_soon(read_pid(sdir.path() / "child.pid")));
}

TEST(LlmBackend, ReceiverThatGoesAwayStopsTheRunner) {
    TempDir dir;
    const auto t0 = Clock::now();
    // Takes the first item and then drops the stream, which must end the runner and its child
    // without any explicit call to stop.
    auto s = streamed(kFake, mode("slow"), dir.path(), 1);
    EXPECT_EQ(chunks(s), std::vector<std::string>{"started"});
    // The io_context ran until the stream's task ended, long before the runner's own 60 s.
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_TRUE(gone_soon(read_pid(dir.path() / "runner.pid")));
    EXPECT_TRUE(gone_soon(read_pid(dir.path() / "child.pid")));
}

TEST(Utf8Chunker, PushesGiveWholeCharacters) {
    // Expected pieces from Python's incremental UTF-8 decoder with errors="replace".
    struct Case {
        std::vector<std::string> pushes;
        std::vector<std::string> outputs;
        std::string finish;
    } cases[] = {
        {{"\xe2", "\x82", "\xac"}, {"", "", "\xe2\x82\xac"}, ""},
        {{"a\xff", "b"}, {"a\xef\xbf\xbd", "b"}, ""},
        {{"\xf0\x9f", "\x98\x80!"}, {"", "\xf0\x9f\x98\x80!"}, ""},
        {{"\xe2(", "x"}, {"\xef\xbf\xbd(", "x"}, ""},
        {{"ok\xf0\x9f"}, {"ok"}, "\xef\xbf\xbd"},
        {{"\xed\xa0\x80z"}, {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"}, ""},
        {{"\xc3", "\xc3", "\xa9"}, {"", "\xef\xbf\xbd", "\xc3\xa9"}, ""},
    };
    for (const auto& c : cases) {
        Utf8Chunker chunker;
        std::vector<std::string> outs;
        for (const auto& p : c.pushes) outs.push_back(chunker.push(p));
        EXPECT_EQ(outs, c.outputs);
        EXPECT_EQ(chunker.finish(), c.finish);
        // The first finish empties the held bytes, so a second call must not report the same
        // broken character again.
        EXPECT_EQ(chunker.finish(), "");
    }
}

}  // namespace
}  // namespace mw_compute::llm
