/*
 * Runs a language model program as a child process and returns its output whole or as a stream of
 * items. Both ways spawn the child and wrap it in a shared BackendRun, whose state belongs to one
 * strand. There a driving task reads standard output while two watchers drain standard error and
 * wait for the exit. A deadline, a cancelled caller or a released receiver sets a flag and then
 * cancels the driver's pending step, so the driver tests the flags after each wait. The child is
 * reaped before the pipes are closed.
 */
#include "mw_runner/llm_backend.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "mw_core/fs.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/log.hpp"
#include "mw_core/utf8.hpp"
#include "mw_core/process.hpp"
#include "runner_log.hpp"

namespace mw_compute::llm {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, StreamItem)>;

namespace {

constexpr std::string_view kLlmTarget = "mw_compute::llm";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::unexpected<ContextError> fail(std::string message) { return std::unexpected(ContextError(std::move(message))); }

uint64_t ms_since(Clock::time_point t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The operating system's text for an I/O failure on a pipe.
std::string io_text(const boost::system::error_code& ec) {
    // Only system errors carry an errno value that describe can put into words; asio's own
    // categories bring their own text.
    if (ec.category() == boost::system::system_category())
        return mw_core::fs::describe(std::error_code(ec.value(), std::system_category()));
    return ec.message();
}

bool exited_zero(int ws) { return WIFEXITED(ws) && WEXITSTATUS(ws) == 0; }

// "exit status: 3" or "signal: 15 (SIGTERM)".
std::string exit_text(int ws) {
    mw_core::process::ExitStatus s;
    if (WIFEXITED(ws)) {
        s.exited = true;
        s.code = WEXITSTATUS(ws);
    } else if (WIFSIGNALED(ws)) {
        s.code = WTERMSIG(ws);
    }
    return s.to_string();
}

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n) {
    // Continuation bytes (10xxxxxx) are not counted, and the loop stops at the first byte of
    // character n + 1, so no character is split. For "héllo" and n = 2 it stops at offset 3, after
    // the two bytes of "é".
    size_t i = 0;
    for (size_t chars = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == n) break;
    }
    return text.substr(0, i);
}

std::string exited_message(int ws, std::string_view err_kept) {
    // Decoded before it is cut: first_chars needs valid UTF-8, and the kept bytes may end inside a
    // character.
    const std::string err = mw_core::utf8::decode_lossy(err_kept);
    return fmt::format("llm backend exited {}: {}", exit_text(ws), first_chars(err, kStderrShown));
}

}  // namespace

namespace detail {

// One run of the backend: the child, its pipes and the events between the tasks that watch
// them. Touched only on `strand`.
struct BackendRun {
    BackendRun(Strand s, BackendChild c)
        : strand(std::move(s)),
          child(std::move(c)),
          out(strand),
          err(strand),
          pidfd(strand),
          deadline_timer(strand),
          exit_event(strand, Clock::time_point::max()),
          drain_event(strand, Clock::time_point::max()),
          poll_timer(strand) {
        // Each take hands the descriptor over to asio, so the child's destructor no longer closes
        // it. Without a pidfd the descriptor stays closed and watch_exit polls instead.
        if (int fd = child.take_stdout(); fd >= 0) out.assign(fd);
        if (int fd = child.take_stderr(); fd >= 0) err.assign(fd);
        if (int fd = mw_core::process::open_pidfd(child.pid()); fd >= 0) pidfd.assign(fd);
    }

    // Declared first because the descriptors and timers below are built from it, and members are
    // initialised in declaration order.
    Strand strand;
    BackendChild child;
    asio::posix::stream_descriptor out, err, pidfd;
    asio::steady_timer deadline_timer;
    // Timers that never expire, cancelled to wake whoever waits for the flag beside them.
    asio::steady_timer exit_event, drain_event;
    asio::steady_timer poll_timer;
    // Cancels the driving task's pending step (a read, a send or a wait).
    asio::cancellation_signal stop;

    bool timed_out = false;  // the deadline passed; the group is killed
    bool gone = false;       // the stream's receiver went away
    // Set by finish; from then on the deadline and the exit watcher leave the child alone.
    bool finished = false;
    // The process has ended but may still be unreaped, so a reap now returns without a long wait.
    bool leader_ended = false;
    // Standard error reached its end or failed; err_kept no longer grows.
    bool drained = false;
    std::string err_kept;
    boost::system::error_code err_failure;
};

}  // namespace detail

// What a receiver holds. The queue is shared, so items already in it can be read after the run is
// over; the run is only weakly held, since the driving task keeps it alive.
struct StreamReceiver::Link {
    std::shared_ptr<Chan> chan;
    std::weak_ptr<detail::BackendRun> run;
};

namespace {

using Run = detail::BackendRun;

// Makes a step of the driving task cancellable and has it return its error code instead of
// throwing. The signal has a single slot, so only one step may use it at a time, and callers clear
// the slot once the step is done.
auto stoppable(Run& r) { return asio::bind_cancellation_slot(r.stop.slot(), asio::as_tuple(asio::use_awaitable)); }

// The run's time is up: its whole group is killed and its pending step cancelled.
void cut_short(Run& r) {
    if (r.finished || r.timed_out) return;
    // Set before the emit, so that the step it wakes finds the reason for its cancellation.
    r.timed_out = true;
    r.child.kill_group();
    r.stop.emit(asio::cancellation_type::terminal);
}

void arm_deadline(const std::shared_ptr<Run>& r, Clock::time_point deadline) {
    r->deadline_timer.expires_at(deadline);
    // The weak pointer keeps a pending timer from holding the run alive; a cancelled timer arrives
    // with an error and does nothing.
    r->deadline_timer.async_wait([w = std::weak_ptr<Run>(r)](boost::system::error_code ec) {
        auto run = w.lock();
        if (!ec && run) cut_short(*run);
    });
}

// Reads standard error to its end, keeping the first kStderrKept bytes.
Task<void> drain_stderr(std::shared_ptr<Run> r) {
    std::array<char, 8192> buf;
    for (;;) {
        auto [ec, n] = co_await r->err.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec != asio::error::eof) r->err_failure = ec;
            break;
        }
        // Once the cap is reached room is 0 and further bytes are dropped, but reading goes on: a
        // backend facing a full pipe would block and never exit.
        const size_t room = kStderrKept - std::min(kStderrKept, r->err_kept.size());
        r->err_kept.append(buf.data(), std::min(room, n));
    }
    r->drained = true;
    // The flag goes up before the wake, because await_flag looks at the flag and not at how its
    // wait ended.
    r->drain_event.cancel();
}

// Notes the end of the backend process without reaping it, then kills what it left running in
// its group: a leftover holding the pipes open would keep the run from seeing their end.
Task<void> watch_exit(std::shared_ptr<Run> r) {
    const int pid = r->child.pid();
    // A pidfd becomes readable when its process ends, which needs no polling.
    if (r->pidfd.is_open()) {
        auto [ec] = co_await r->pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    } else {
        for (;;) {
            siginfo_t info{};
            // WNOWAIT leaves the ended child as a zombie, so its pid cannot be given to another
            // process before the group kill below. With WNOHANG a child still running gives 0 and
            // an si_pid of 0; an error other than EINTR also ends the loop.
            const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if ((rc == 0 && info.si_pid == pid) || (rc < 0 && errno != EINTR)) break;
            r->poll_timer.expires_after(std::chrono::milliseconds(10));
            auto [ec] = co_await r->poll_timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || r->finished) co_return;
        }
    }
    if (r->finished) co_return;
    r->leader_ended = true;
    r->child.kill_group();
    r->exit_event.cancel();
}

// Waits until `flag` holds, the deadline passes or the receiver goes away.
Task<void> await_flag(Run& r, asio::steady_timer& event, const bool& flag) {
    // Flags change only on this strand, so none can change between this test and the start of the
    // wait, and no wake is missed. The result of the wait is ignored: the loop condition decides.
    while (!flag && !r.timed_out && !r.gone) {
        event.expires_at(Clock::time_point::max());
        auto token = stoppable(r);
        co_await event.async_wait(token);
        r.stop.slot().clear();
    }
}

void start_watchers(const std::shared_ptr<Run>& r) {
    // The watchers run detached, each holding its own reference to the run, so the run outlives
    // them even when the driver is done.
    auto ignore = [](std::exception_ptr) {};
    asio::co_spawn(r->strand, drain_stderr(r), ignore);
    asio::co_spawn(r->strand, watch_exit(r), ignore);
}

// Ends the run: the group killed and the child reaped unless that happened already, the pipes
// closed, which ends the watchers.
void finish(Run& r) {
    r.finished = true;
    r.deadline_timer.cancel();
    r.poll_timer.cancel();
    // The kill precedes the reap because the reap blocks until the child ends. On a second call,
    // as after an exception late in drive_stream, the child is already reaped and this is skipped.
    if (!r.child.reaped()) {
        r.child.kill_group();
        (void)r.child.reap();
    }
    boost::system::error_code ignored;
    r.out.close(ignored);
    r.err.close(ignored);
    r.pidfd.close(ignored);
    r.exit_event.cancel();
    r.drain_event.cancel();
}

// What collect gathered; wait_status has the form waitpid returns, to be read with the W macros.
struct Collected {
    int wait_status = 0;
    std::string out;
    bool truncated = false;
    std::string err;
};

// The whole answer: both streams read to their end under the caps, and the child's exit.
Task<std::expected<Collected, ContextError>> collect(std::shared_ptr<Run> r, Clock::time_point deadline) {
    start_watchers(r);
    arm_deadline(r, deadline);
    Collected c;
    std::optional<ContextError> failure;
    auto wait_failed = [](const std::string& why) { return ContextError(fmt::format("llm backend wait failed: {}", why)); };
    std::vector<char> buf(16384);
    for (;;) {
        auto token = stoppable(*r);
        auto [ec, n] = co_await r->out.async_read_some(asio::buffer(buf), token);
        r->stop.slot().clear();
        // The deadline is tested first: killing the group also closes the pipe, so an end of file
        // may be the result of the timeout and not of a complete answer.
        if (r->timed_out || ec == asio::error::eof) break;
        if (ec) {
            failure = wait_failed(io_text(ec));
            break;
        }
        // With 10 bytes of room, a 16-byte read adds 10 and marks the answer truncated. Later
        // reads add nothing but keep the pipe empty, so the backend can run to its end.
        const size_t room = kOutputCap - std::min(kOutputCap, c.out.size());
        if (n > room) c.truncated = true;
        c.out.append(buf.data(), std::min(room, n));
    }
    // The end of standard output does not prove an exit, as a process may close it and go on.
    // Waiting here keeps the blocking reap below from stalling the strand.
    if (!failure) co_await await_flag(*r, r->exit_event, r->leader_ended);
    if (!failure && !r->timed_out) {
        if (auto ws = r->child.reap()) c.wait_status = *ws;
        else failure = wait_failed(mw_core::fs::describe(ws.error()));
    }
    if (!failure && !r->timed_out) {
        // watch_exit has killed the rest of the group by now, so no leftover in it holds standard
        // error open.
        co_await await_flag(*r, r->drain_event, r->drained);
        if (r->err_failure) failure = wait_failed(io_text(r->err_failure));
    }
    const bool timed_out = r->timed_out;
    c.err = std::move(r->err_kept);
    finish(*r);
    // The deadline outranks other failures, and even a complete answer if it passed while standard
    // error was still being drained.
    if (timed_out) co_return fail("llm backend timed out");
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return c;
}

// Runs `task` on the run's strand for an awaiting caller. A caller that stops waiting (the
// request's own time limit) ends the run as its deadline would. Not a coroutine: `task` moves
// into the initiation at once.
template <class T>
Task<T> on_strand(std::shared_ptr<Run> r, Task<T> task) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        [r, task = std::move(task)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // The cancellation may come from another thread, so the work is posted to the
                // strand. The caller is not released at once: collect sees the timeout, cleans up
                // and completes the wait with an error.
                slot.assign([w = std::weak_ptr<Run>(r)](asio::cancellation_type) {
                    if (auto run = w.lock()) asio::post(run->strand, [run] { cut_short(*run); });
                });
            }
            // A plain function object, so that co_spawn leaves the caller's slot to the handler above.
            auto ex = asio::get_associated_executor(handler);
            auto done = [handler = std::move(handler)](std::exception_ptr e, T value) mutable {
                std::move(handler)(e, std::move(value));
            };
            // The task runs on the run's strand, but its completion is bound to the caller's
            // executor, so the caller resumes where it was.
            asio::co_spawn(r->strand, std::move(task), asio::bind_executor(ex, std::move(done)));
        },
        asio::use_awaitable);
}

// TimedOut means that the deadline passed while the item waited for room; Gone means that nobody
// will read it.
enum class Sent { Ok, Gone, TimedOut };

// Hands one item to the receiver, waiting for room in the queue.
Task<Sent> send(Run& r, Chan& chan, StreamItem item) {
    if (r.gone) co_return Sent::Gone;
    // Remembered because the last Error item is sent after the deadline. If that send fails, the
    // timeout is old news and the queue must have been closed.
    const bool was_timed_out = r.timed_out;
    auto token = stoppable(r);
    auto [ec] = co_await chan.async_send(boost::system::error_code{}, std::move(item), token);
    r.stop.slot().clear();
    if (r.gone) co_return Sent::Gone;
    if (!ec) co_return Sent::Ok;
    if (!was_timed_out && r.timed_out) co_return Sent::TimedOut;
    // The receiver closes the queue before its posted task sets this flag, so a failed send may be
    // the first to notice.
    r.gone = true;  // the queue was closed
    co_return Sent::Gone;
}

// The streamed answer: standard output passed on as it arrives, then one End or Error.
Task<void> drive_stream(std::shared_ptr<Run> r, std::shared_ptr<Chan> chan, uint64_t timeout_secs) {
    const auto start = Clock::now();
    start_watchers(r);
    arm_deadline(r, start + std::chrono::seconds(timeout_secs));
    const std::string timed_out_text = "llm backend timed out";
    std::optional<std::string> error;
    bool truncated = false;
    size_t total = 0;
    // Holds back the bytes of a character that is split between two reads.
    Utf8Chunker chunker;
    std::array<char, kStreamBlock> buf;

    auto pass_on = [&](std::string text) -> Task<bool> {
        // Nothing to send counts as success: a block may hold only part of a character.
        if (text.empty()) co_return true;
        auto item = StreamItem::chunk(std::move(text));
        const Sent sent = co_await send(*r, *chan, std::move(item));
        if (sent == Sent::TimedOut) error = timed_out_text;
        co_return sent == Sent::Ok;
    };

    for (;;) {
        auto token = stoppable(*r);
        auto [ec, n] = co_await r->out.async_read_some(asio::buffer(buf), token);
        r->stop.slot().clear();
        if (r->gone) break;
        if (r->timed_out) {
            error = timed_out_text;
            break;
        }
        if (ec == asio::error::eof) break;
        if (ec) {
            error = fmt::format("llm backend stdout failed: {}", io_text(ec));
            break;
        }
        // Counted before the test, so with a cap of 100 and 90 bytes passed on, a 20-byte block is
        // dropped whole; collect would keep 10 bytes of it.
        total += n;
        // The block that crosses the cap and all later ones are dropped; reading goes on.
        if (truncated || total > kOutputCap) {
            truncated = true;
            continue;
        }
        auto text = chunker.push(std::string_view(buf.data(), n));
        if (!co_await pass_on(std::move(text))) break;
    }
    // ok says whether to go on, error what the last item will say. A send that timed out leaves ok
    // false and error set, so the steps below are skipped and the error is still reported.
    bool ok = !error && !r->gone;
    if (ok) {
        auto tail = chunker.finish();
        ok = co_await pass_on(std::move(tail));
    }
    if (ok) {
        co_await await_flag(*r, r->exit_event, r->leader_ended);
        if (r->gone) ok = false;
        else if (r->timed_out) error = timed_out_text;
    }
    int wait_status = 0;
    if (ok && !error) {
        if (auto ws = r->child.reap()) wait_status = *ws;
        else error = fmt::format("llm backend wait failed: {}", mw_core::fs::describe(ws.error()));
    }
    if (ok && !error) {
        // The child has ended; a drain that cannot finish in time gives what it kept.
        co_await await_flag(*r, r->drain_event, r->drained);
        if (r->gone) ok = false;
    }
    // Built only after the drain, so the message can quote what the backend wrote to standard
    // error.
    if (ok && !error && !exited_zero(wait_status)) error = exited_message(wait_status, r->err_kept);
    // Runs before the last item is sent, so the child is already reaped when the receiver learns
    // of the end.
    finish(*r);
    if (r->gone) co_return;
    // This send has no deadline: with a full queue it waits until the receiver reads or goes away.
    auto last = error ? StreamItem::error(std::move(*error)) : StreamItem::end(truncated, ms_since(start));
    (void)co_await send(*r, *chan, std::move(last));
}

// An exception inside the task still ends the stream with an Error item.
Task<void> drive_guarded(std::shared_ptr<Run> r, std::shared_ptr<Chan> chan, uint64_t timeout_secs) {
    // Kept outside the try block because a coroutine may not co_await inside a catch handler, and
    // the Error item has to be sent with co_await.
    std::string what;
    try {
        co_await drive_stream(r, chan, timeout_secs);
        co_return;
    } catch (const std::exception& e) {
        what = e.what();
    }
    mw_core::log::warn(kLlmTarget, "llm stream task failed: {}", runner::log_text(what));
    finish(*r);
    auto item = StreamItem::error(fmt::format("llm backend join failed: {}", what));
    (void)co_await send(*r, *chan, std::move(item));
}

}  // namespace

std::string resolve_backend(const std::optional<std::string>& configured) {
    using mw_core::identity::trim;
    // The environment wins over the configuration, and that over the default. A value that is
    // empty after trimming, or an environment value that is not UTF-8, falls through to the next.
    if (const char* env = std::getenv(std::string(kBackendEnv).c_str()); env && mw_core::utf8::is_valid(env)) {
        if (std::string name = trim(env); !name.empty()) return name;
    }
    if (configured) {
        if (std::string name = trim(*configured); !name.empty()) return name;
    }
    return std::string(kDefaultBackend);
}

// Returns the text that is complete so far and keeps a cut-off character for the next call: "a"
// with the first byte of "é" returns "a", and the second byte with "b" then returns "éb". Bytes
// that can never be valid are replaced at once.
std::string Utf8Chunker::push(std::string_view bytes) {
    pending_.append(bytes);
    std::string out;
    std::string_view rest(pending_);
    for (;;) {
        const auto flaw = mw_core::utf8::first_flaw(rest);
        if (!flaw) {
            out.append(rest);
            rest = {};
            break;
        }
        out.append(rest.substr(0, flaw->valid_up_to));
        rest.remove_prefix(flaw->valid_up_to);
        if (flaw->error_len == 0) break;  // a character cut off: wait for the rest of it
        out.append(kReplacement);
        rest.remove_prefix(flaw->error_len);
    }
    // rest points into pending_, so it is copied into a new string before pending_ is overwritten.
    pending_ = std::string(rest);
    return out;
}

std::string Utf8Chunker::finish() {
    // No more bytes will come, so a character still cut off is replaced instead of held.
    std::string out = mw_core::utf8::decode_lossy(pending_);
    pending_.clear();
    return out;
}

// The source is left with -1 everywhere, so its destructor closes, kills and reaps nothing.
BackendChild::BackendChild(BackendChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)), err_(std::exchange(o.err_, -1)) {}

BackendChild::~BackendChild() {
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    if (pid_ >= 0) {
        // Killed first, because reap blocks until the child has ended.
        kill_group();
        (void)reap();
    }
}

int BackendChild::take_stdout() noexcept { return std::exchange(out_, -1); }
int BackendChild::take_stderr() noexcept { return std::exchange(err_, -1); }

void BackendChild::kill_group() noexcept {
    // A negative pid addresses the process group with that id. The test matters after a reap: with
    // pid_ at -1 the call would signal process 1.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

std::expected<int, std::error_code> BackendChild::reap() noexcept {
    if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    int ws = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &ws, 0)) < 0 && errno == EINTR) {
    }
    const int saved = errno;
    // Cleared even when the wait failed, so the number, which the system may reuse, is never
    // waited for or killed again. errno is saved beforehand for the error below.
    pid_ = -1;
    if (got < 0) return std::unexpected(std::error_code(saved, std::system_category()));
    return ws;
}

std::expected<BackendChild, RunError> spawn_backend(const std::string& backend, const std::string& model_path,
                                                        const LlmRequest& request, const std::filesystem::path& work_dir) {
    if (backend.empty()) return fail("no llm backend configured");
    std::error_code ec;
    // Absolute, so the path given to the backend does not depend on a working directory. The
    // folder must exist, as the write creates no parents.
    const auto prompt_file = std::filesystem::absolute(work_dir, ec) / "prompt.txt";
    if (ec) return fail(mw_core::fs::describe(ec));
    // Prompts may be private: readable by the daemon's user alone.
    if (auto wrote = mw_core::fs::write_atomic(prompt_file, request.prompt, {.mode = 0600, .create_parents = false}); !wrote)
        return fail(mw_core::fs::describe(wrote.error()));

    mw_core::process::Command cmd;
    cmd.program = backend;
    cmd.args = {"-m", model_path, "-f", prompt_file.string(), "-n", std::to_string(request.max_tokens), "--temp",
                format_temperature(request.temperature), "--no-display-prompt", "--no-warmup"};
    if (request.system) {
        cmd.args.push_back("--system-prompt");
        cmd.args.push_back(*request.system);
    }
    cmd.in = mw_core::process::Stdio::Null;
    cmd.out = cmd.err = mw_core::process::Stdio::Capture;
    auto child = mw_core::process::spawn(cmd);
    if (!child) {
        ContextError e("failed to spawn llm backend");
        e.causes.push_back(mw_core::fs::describe(child.error()));
        mw_core::log::warn(kLlmTarget, "Cannot start llm backend {}: {}", runner::log_text(backend), e.causes.back());
        // Marked Start so that a caller can tell a backend that never ran from one that failed.
        return std::unexpected(RunError(std::move(e), RunFailure::Start));
    }
    mw_core::log::debug(kLlmTarget, "Started llm backend {} (pid {}) for model {}", runner::log_text(backend), child->pid,
                        runner::log_text(model_path));
    // The new object owns the pid and both pipe ends; dropping it kills and reaps the child.
    return BackendChild(child->pid, child->out, child->err);
}

Task<std::expected<LlmOutcome, RunError>> run_inference(std::string backend, std::string model_path, LlmRequest request,
                                                            std::filesystem::path work_dir) {
    auto child = spawn_backend(backend, model_path, request, work_dir);
    if (!child) co_return std::unexpected(std::move(child.error()));
    const auto start = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>(asio::make_strand(ex), std::move(*child));
    const auto deadline = start + std::chrono::seconds(request.timeout_secs);

    // Stays empty only if an exception came out of the task; a failure of the backend itself
    // arrives as an error inside it.
    std::optional<std::expected<Collected, ContextError>> got;
    std::string join_failure;
    try {
        auto task = collect(run, deadline);
        got = co_await on_strand(run, std::move(task));
    } catch (const std::exception& e) {
        join_failure = e.what();
    }
    if (!got) {
        // Posted, because this coroutine does not run on the run's strand and the watchers may
        // still be using the run.
        asio::post(run->strand, [run] { finish(*run); });
        co_return fail(fmt::format("llm backend join failed: {}", join_failure));
    }
    if (!*got) co_return std::unexpected(RunError(std::move(got->error())));
    Collected& c = **got;
    // A nonzero exit or a signal discards the output, even if there was some; the caller gets the
    // status and the start of standard error.
    if (!exited_zero(c.wait_status))
        co_return std::unexpected(
            RunError(ContextError(exited_message(c.wait_status, c.err)), RunFailure::Exited, exit_text(c.wait_status)));
    LlmOutcome outcome;
    // The cap counts bytes and may have cut the last character, which the decoding replaces.
    outcome.completion = mw_core::utf8::decode_lossy(c.out);
    outcome.backend = backend;
    outcome.truncated = c.truncated;
    outcome.elapsed_ms = ms_since(start);
    co_return outcome;
}

StreamReceiver::StreamReceiver(std::shared_ptr<Link> link) noexcept : link_(std::move(link)) {}

StreamReceiver::StreamReceiver(StreamReceiver&& o) noexcept : link_(std::move(o.link_)), ended_(o.ended_) {}

StreamReceiver& StreamReceiver::operator=(StreamReceiver&& o) noexcept {
    if (this != &o) {
        // The stream held so far is given up first, which stops its backend.
        release();
        link_ = std::move(o.link_);
        ended_ = o.ended_;
    }
    return *this;
}

StreamReceiver::~StreamReceiver() { release(); }

void StreamReceiver::release() noexcept {
    if (!link_) return;
    // Closing the queue fails a send that waits for room. The flag and the stop signal belong to
    // the strand and are therefore posted; they end a read or wait in progress.
    link_->chan->close();
    if (auto run = link_->run.lock()) {
        asio::post(run->strand, [run] {
            run->gone = true;
            run->stop.emit(asio::cancellation_type::terminal);
        });
    }
    link_.reset();
}

Task<std::optional<StreamItem>> StreamReceiver::next() {
    if (ended_ || !link_) co_return std::nullopt;
    // A reference of its own keeps the queue alive during the wait, even if the receiver lets go
    // of its link.
    auto chan = link_->chan;
    auto [ec, item] = co_await chan->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        ended_ = true;
        co_return std::nullopt;
    }
    // An End or Error item is the last one, so later calls return nothing without touching the
    // queue.
    if (item.kind != StreamItem::Kind::Chunk) ended_ = true;
    co_return std::move(item);
}

Task<std::expected<StreamReceiver, RunError>> run_inference_stream(std::string backend, std::string model_path,
                                                                       LlmRequest request, std::filesystem::path work_dir) {
    auto child = spawn_backend(backend, model_path, request, work_dir);
    if (!child) co_return std::unexpected(std::move(child.error()));
    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>(asio::make_strand(ex), std::move(*child));
    // Returning here drops the only reference to the run, and the child's destructor kills and
    // reaps the process.
    if (!run->out.is_open()) co_return fail("llm backend stdout unavailable");
    if (!run->err.is_open()) co_return fail("llm backend stderr unavailable");
    // The queue is bounded: when it is full the driver stops reading standard output, and the
    // backend is slowed to the receiver's pace.
    auto chan = std::make_shared<Chan>(ex, kStreamQueue);
    auto link = std::make_shared<StreamReceiver::Link>();
    link->chan = chan;
    link->run = run;
    // The detached task owns the run from here on. The receiver can only ask it to stop, by way of
    // release.
    asio::co_spawn(run->strand, drive_guarded(run, chan, request.timeout_secs), [](std::exception_ptr) {});
    co_return StreamReceiver(std::move(link));
}

}  // namespace mw_compute::llm
