// The money side of a daemon state built like at start-up: backends registered from the
// configuration, the ledger and registries saved and read back across a restart, the payments,
// trust and credit views, and the local submit and cancel routes with a payment backend double.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "../../mw-core/tests/test_env.hpp"
#include "mw_core/fs.hpp"
#include "mw_core/log.hpp"
#include "market/settlement.hpp"
#include "routes/handlers.hpp"
#include "routes/table.hpp"
#include "market/compute_jobs.hpp"
#include "services/network_view.hpp"
#include "market/payments.hpp"
#include "services/pending_settlements.hpp"
#include "services/state.hpp"
#include "services/state_files.hpp"
#include "mw_pay/evm_signer.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace marrowfen::api;
using mw_compute::payment::ChainType;
using mw_compute::payment::EscrowInfo;
using mw_compute::payment::L2Network;
using mw_compute::payment::PaymentBackend;
using mw_compute::payment::PaymentChannel;
using mw_compute::payment::PaymentStatus;
using mw_core::PeerId;

// Every byte is the same, so the hex form is easy to write in expected files: money_peer(1) prints
// as "01" repeated 32 times.
PeerId money_peer(uint8_t b) {
    PeerId::Bytes bytes{};
    bytes.fill(b);
    return PeerId(bytes);
}

// Creates missing parent folders first, and writes in binary mode by the string's length, so a NUL
// byte inside the text is kept.
void money_write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A backend double: remembers what it was asked, fails when told to.
class RecordingBackend final : public PaymentBackend {
public:
    explicit RecordingBackend(ChainType c, std::string tag = {}) : chain_(c), tag(std::move(tag)) {}
    // Channels in these tests are put in with insert_funded and a ready EscrowInfo, so no escrow
    // has to be created through the backend.
    std::expected<EscrowInfo, std::string> create_escrow(uint64_t, std::string_view, std::string_view) override {
        return std::unexpected("not used here");
    }
    std::expected<void, std::string> release_escrow(std::string_view id) override { return note("release " + std::string(id)); }
    std::expected<void, std::string> refund_escrow(std::string_view id) override { return note("refund " + std::string(id)); }
    std::expected<uint64_t, std::string> check_balance(std::string_view) override { return 0; }
    ChainType chain_type() const override { return chain_; }
    // Stands for the escrows a backend read back from its own store at start; a test fills the
    // list by hand before it runs refund_restored_escrows.
    std::vector<std::string> restored_escrows() const override { return restored; }
    // Asked to tell a settlement that failed but can be tried again from one whose escrow is gone;
    // set holds to false for the second.
    bool holds_escrow(std::string_view) const override { return holds; }

    // Returns a copy taken under the lock, so a test can compare it while the backend goes on
    // recording.
    std::vector<std::string> calls() {
        std::lock_guard g(m_);
        return calls_;
    }
    // Empty means every release and refund succeeds; otherwise each of them returns this text as
    // its error, until the test changes it.
    std::string fail_with;
    std::vector<std::string> restored;
    bool holds = true;
    ChainType chain_;
    std::string tag;

private:
    // The call is recorded before the failure is decided, so calls() lists failed attempts too.
    // The retry tests count on this to see that a release was tried.
    std::expected<void, std::string> note(std::string call) {
        std::lock_guard g(m_);
        calls_.push_back(std::move(call));
        if (!fail_with.empty()) return std::unexpected(fail_with);
        return {};
    }
    std::mutex m_;
    std::vector<std::string> calls_;
};

}  // namespace

// The state is not built in SetUp: a test first fills in config or writes files into the data
// folder, then calls start(). Calling start() again acts as a restart on the same folder.
class Money : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last, after the state that writes into it and after HOME
    // has been put back.
    mw_test::TempDir dir;
    // Optional because its value needs the path of dir, and is set in SetUp.
    std::optional<mw_test::ScopedEnv> home;
    mw_core::config::Config config;
    // A fixed seed, so the node has the same peer id before and after a restart.
    mw_core::Identity identity = mw_core::Identity::from_seed(mw_core::Identity::Seed{7});
    std::shared_ptr<StateCell> state;

    void SetUp() override {
        // Points HOME into the temporary folder, so anything looked up there does not come from
        // the account running the tests.
        home.emplace("HOME", (dir.path() / "home").string());
        config.data_dir = dir.path() / "data";
        config.enable_mdns = false;
    }
    void start() {
        // The old state is let go before the new one is built, so a restart has only the files in
        // the data folder to go by and two states do not use them at once.
        state.reset();
        auto built = build_app_state(config, dir.path() / "config.toml", identity, dir.path() / "identity.key", nullptr);
        ASSERT_TRUE(built) << built.error().message;
        state = std::make_shared<StateCell>(std::move(*built));
    }
    // Runs one coroutine to its end on an io_context of its own and hands back its result. When
    // the coroutine throws, asio passes a default-made T next to the exception, so T must be
    // default constructible, and the expectation in the handler fails the test.
    template <class T>
    T run(asio::awaitable<T> task) {
        asio::io_context io;
        std::optional<T> out;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
            EXPECT_FALSE(e);
            out = std::move(v);
        });
        io.run();
        return std::move(*out);
    }
    // run() also returns when the context merely has no work left, so the flag tells a finished
    // coroutine from one that was left waiting.
    void run_void(asio::awaitable<void> task) {
        asio::io_context io;
        bool done = false;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done = true;
        });
        io.run();
        EXPECT_TRUE(done);
    }
    // Gives f the state under the write guard, which is released when the coroutine ends. Calls
    // that are handed the whole cell, such as the settlement functions, are made outside f for
    // that reason.
    template <class F>
    void with_state(F f) {
        // The closure is a temporary the coroutine keeps reading its captures from. It lives to
        // the end of this full expression, and run() finishes the coroutine within it.
        run([&]() -> asio::awaitable<int> {
            auto g = co_await state->write();
            f(*g);
            co_return 0;
        }());
    }
    // The token is read from the state that start() built, so a test must call start() first.
    std::string token() {
        std::string t;
        with_state([&](AppState& s) { t = s.api_token; });
        return t;
    }
    // Leaving bearer out gives a request with no Authorization header at all, which differs from
    // one with a wrong token. An empty body adds neither a content type nor a reader.
    Request request(Method m, std::string path, std::optional<std::string> bearer, std::string body = {}) {
        Request r;
        r.method = m;
        r.path = r.target = std::move(path);
        if (bearer) r.headers.push_back({"Authorization", "Bearer " + *bearer});
        if (!body.empty()) {
            r.headers.push_back({"Content-Type", "application/json"});
            // The reader holds its own copy of body, because the request outlives this function's
            // parameter.
            r.body_reader = [body]() -> Task<std::expected<std::string, Response>> { co_return body; };
        }
        return r;
    }
    // Goes straight to the handler, past the router's access check and path matching. A handler
    // that needs path parameters must therefore find them already set in r.params.
    Response call(Task<Response> (*handler)(Request&, const SharedState&), Request r) {
        return run([&]() -> asio::awaitable<Response> { co_return co_await handler(r, state); }());
    }
    // The answer of the daemon's own router, which checks the route's access before its handler.
    Response through_router(Request r) {
        // The router and the match stay in scope until run() has finished, so the handler
        // reference taken from them stays valid for the whole call.
        const Router router = build_router();
        const auto m = router.match(r.path, r.method);
        EXPECT_EQ(m.kind, Router::Match::Kind::Route) << r.path;
        // The expectation above does not stop the function, so this return keeps a missing route
        // from being followed to a handler.
        if (m.kind != Router::Match::Kind::Route) return Response::bare(404);
        r.params = m.params;
        const Handler& handler = *m.handler;
        return run([&]() -> asio::awaitable<Response> { co_return co_await handler(r, state); }());
    }
    // A submission of this node's own job; gives the answer.
    Response submit(std::string_view chain_key) {
        // The closing brace is left off so that chain_key can add a field: it is either empty or
        // starts with a comma, as in ,"preferred_chain":"base".
        std::string body = R"({"repo_name":"r","commit_sha":"c","job_config_yaml":"name: j\ndocker_image: alpine:3\ntimeout_secs: 60\nsteps:\n  - name: s\n    run: echo\n","max_payment_sats":1)";
        body += chain_key;
        body += "}";
        return call(submit_compute_job, request(Method::Post, "/api/compute/jobs", token(), body));
    }
    // Counts the jobs in the store, which tells whether a submission was kept, whatever the answer
    // said.
    size_t job_count() {
        size_t n = 0;
        with_state([&](AppState& s) { n = s.compute_jobs->list().size(); });
        return n;
    }
};

namespace {
// Hex of "mac\0\xffroon" by Python's bytes.hex().
constexpr std::string_view kMacaroonHex = "6d616300ff726f6f6e";
}  // namespace

TEST_F(Money, ConfiguredBackendsAreRegisteredInOrderAndBadEntriesSkipped) {
    // The length is given because the text holds a NUL, at which a plain literal would be cut: 3 +
    // 1 + 1 + 4 = 9 bytes.
    money_write(dir.path() / "lnd" / "admin.macaroon", std::string("mac\0\xffroon", 9));
    money_write(dir.path() / "lnd" / "tls.cert", "CERT");
    config.payments.lnd = mw_core::config::LndDaemonConfig{"https://127.0.0.1:10009", dir.path() / "lnd" / "admin.macaroon",
                                                           dir.path() / "lnd" / "tls.cert"};
    auto evm = [](std::string network, std::string signer) {
        mw_core::config::EvmDaemonConfig e;
        e.network = std::move(network);
        e.rpc_url = "http://127.0.0.1:8545";
        e.from_address = "0x" + std::string(40, 'a');
        e.signer_command = std::move(signer);
        return e;
    };
    // Of the seven entries, "base" and "eth-base" both name the Base network and are built.
    // "lightning", "solana" and the capitalised "Base" are no known EVM networks, "polygon" has no
    // signer command, and "optimism" gets as far as the builder, which refuses it.
    config.payments.evm = {evm("base", "true"), evm("lightning", "true"), evm("solana", "true"), evm("Base", "true"),
                           evm("polygon", ""), evm("eth-base", "printf x"), evm("optimism", "true")};

    std::vector<std::string> built;
    // The builders are replaced, so no LND node or RPC endpoint is contacted, and each one checks
    // the settings it is handed.
    PaymentBackendBuilders b;
    b.lightning = [&](const LndBackendSettings& s) -> BuiltBackend {
        EXPECT_EQ(s.grpc_url, "https://127.0.0.1:10009");
        EXPECT_EQ(s.macaroon_hex, kMacaroonHex);
        EXPECT_EQ(s.tls_cert, "CERT");
        // The configuration above sets only the URL and the two paths, so this and the next value
        // are the defaults.
        EXPECT_EQ(s.invoice_expiry_secs, 86400u);
        EXPECT_EQ(s.cltv_expiry, 40u);
        EXPECT_EQ(s.store_path, config.data_dir / "lnd_escrows.json");
        built.push_back("lightning");
        return std::make_shared<RecordingBackend>(ChainType::lightning());
    };
    // The store file is named after the parsed network and not the configured text, so the "base"
    // and "eth-base" entries are given the same evm_escrows_ file.
    b.evm = [&](L2Network n, const std::string& rpc, std::shared_ptr<const mw_compute::evm::EvmSigner> signer,
                const fs::path& store) -> BuiltBackend {
        EXPECT_EQ(rpc, "http://127.0.0.1:8545");
        EXPECT_NE(signer, nullptr);
        const std::string name(mw_compute::payment::l2_network_name(n));
        EXPECT_EQ(store, config.data_dir / ("evm_escrows_" + name + ".json"));
        // Returns before anything is pushed, so Optimism is missing from built although its
        // builder ran.
        if (n == L2Network::Optimism) return std::unexpected("rpc unreachable");
        built.push_back(name + " " + signer->address());
        // The tag is the length of built after the push: lightning is 1, "base" is 2 and
        // "eth-base" is 3, which lets the check below tell the two Base backends apart.
        return std::make_shared<RecordingBackend>(ChainType::ethereum_l2(n), std::to_string(built.size()));
    };

    mw_compute::payment::PaymentManager manager;
    // The log lines go to standard output, so they are captured here and searched at the end.
    testing::internal::CaptureStdout();
    register_payment_backends(manager, config, b);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(built, (std::vector<std::string>{"lightning", "base 0x" + std::string(40, 'a'),
                                               "base 0x" + std::string(40, 'a')}));
    // Two backends were built for Base but the manager keeps one per chain; the list comes with
    // "eth-base" first although lightning was registered before it.
    EXPECT_EQ(manager.backend_chains(), (std::vector<std::string>{"eth-base", "lightning"}));
    EXPECT_EQ(static_cast<RecordingBackend&>(*manager.backend_for(ChainType::ethereum_l2(L2Network::Base))).tag, "3")
        << "the later entry for a network replaces the earlier";
    for (const char* line : {"Lightning (LND) payment backend enabled", "EVM (base) payment backend enabled",
                             "EVM (eth-base) payment backend enabled", "Skipping EVM backend: unknown network 'lightning'",
                             "Skipping EVM backend: unknown network 'solana'", "Skipping EVM backend: unknown network 'Base'",
                             "Skipping EVM backend: no signer configured", "Skipping EVM backend: rpc unreachable"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(Money, UnreadableLndFilesSkipOnlyLightning) {
    money_write(dir.path() / "tls.cert", "CERT");
    // The certificate exists and only the macaroon is missing, so the refusal comes from that one
    // file.
    config.payments.lnd = mw_core::config::LndDaemonConfig{"https://x", dir.path() / "missing.macaroon", dir.path() / "tls.cert"};
    bool called = false;
    PaymentBackendBuilders b;
    b.lightning = [&](const LndBackendSettings&) -> BuiltBackend {
        called = true;
        return std::unexpected("unused");
    };
    mw_compute::payment::PaymentManager manager;
    testing::internal::CaptureStdout();
    register_payment_backends(manager, config, b);
    const std::string log = testing::internal::GetCapturedStdout();
    // The builder must not be reached: both files have to be read before its settings are
    // complete.
    EXPECT_FALSE(called);
    EXPECT_TRUE(manager.backend_chains().empty());
    EXPECT_NE(log.find("Skipping LND backend: cannot read " + (dir.path() / "missing.macaroon").string() +
                       ": No such file or directory (os error 2)"),
              std::string::npos)
        << log;
}

TEST_F(Money, BookedCreditAndTrustSurviveARestart) {
    start();
    const auto worker = money_peer(0x0b);
    with_state([&](AppState& s) {
        // The result route's booking when a worker ran this node's job unpaid, the same result twice.
        EXPECT_TRUE(book_compute_taken(s, "job-1", worker, 12'345));
        // The booking is tied to the job, so a result delivered twice is charged once; the false
        // return says that nothing was added.
        EXPECT_FALSE(book_compute_taken(s, "job-1", worker, 12'345));
        // Paid with money: nothing to book.
        s.credit->mark_paid("job-2", worker);
        EXPECT_FALSE(book_compute_taken(s, "job-2", worker, 5'000));
        // The worker loop's booking of another node's job run here.
        EXPECT_TRUE(book_compute_given(s, "job-3", money_peer(0x0c), 0));
        s.submitters->record_submitted(money_peer(0x0c));
        persist_trust(s);
        // The saved files are read right after this block, so pending saves are written out first.
        s.files->saver.flush();
    });
    // Python: json.dumps({"entries": {"0b"*32: {"given_secs": 0, "taken_secs": 13},
    //                                 "0c"*32: {"given_secs": 1, "taken_secs": 0}},
    //                     "paid": [["job-2", "0b"*32]]}, separators=(",", ":"))
    EXPECT_EQ(*mw_core::fs::read_file(config.data_dir / "mutual_credit.json"),
              R"({"entries":{"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b":{"given_secs":0,"taken_secs":13},)"
              R"("0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c":{"given_secs":1,"taken_secs":0}},)"
              R"("paid":[["job-2","0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"]]})");
    // The worker registry never changed: nothing to write.
    EXPECT_FALSE(fs::exists(config.data_dir / "workers.json"));

    // Everything checked from here on was read back from the data folder. The next figure is 13
    // seconds taken less 1 given, 12: the booking of 12'345 was stored as 13 and the booking of 0
    // as 1.
    start();
    with_state([&](AppState& s) {
        EXPECT_EQ(s.credit->own_deficit(), 12u);
        // The paid mark has to survive too, or a repeated result of job-2 after a restart would be
        // booked as credit.
        EXPECT_TRUE(s.credit->paid_for("job-2", worker));
        ASSERT_EQ(s.submitters->entries().size(), 1u);
        EXPECT_EQ(s.submitters->entries().begin()->second.submitted, 1u);
    });
}

TEST_F(Money, PersistTrustWritesTheSecondFileWhenTheFirstFails) {
    start();
    // A folder with an entry inside takes the path of the registry file; it can neither be opened
    // as a file nor be replaced by a rename. It is made after start(), so the state itself is
    // built from a clean folder.
    fs::create_directories(config.data_dir / "workers.json" / "in-the-way");
    with_state([&](AppState& s) {
        s.submitters->record_junk(money_peer(1));
        persist_trust(s);
        s.files->saver.flush();
    });
    EXPECT_TRUE(fs::is_directory(config.data_dir / "workers.json"));
    // Only the beginning is compared: the first key must be the hex id of money_peer(1).
    EXPECT_TRUE(mw_core::fs::read_file(config.data_dir / "submitters.json")->starts_with(R"({"submitters":{"01)"));
}

TEST_F(Money, ViewsNeedTheLocalCredentialAndShowTheTables) {
    config.compute.emplace();
    // With an allowance of 0, any deficit at all blocks spending, which the credit view below has
    // to show.
    config.compute->credit_allowance_secs = 0;
    start();
    const std::string tok = token();
    for (const char* path : {"/api/compute/payments", "/api/compute/trust", "/api/compute/credit"}) {
        // These requests go through the router, since the access check belongs to the route. The
        // exact bodies further down are read by calling the handlers directly.
        EXPECT_EQ(through_router(request(Method::Get, path, std::nullopt)).status, 401u) << path;
        EXPECT_EQ(through_router(request(Method::Get, path, "wrong")).status, 401u) << path;
        EXPECT_EQ(through_router(request(Method::Get, path, tok)).status, 200u) << path;
    }
    EXPECT_EQ(call(list_payments, request(Method::Get, "/api/compute/payments", tok)).body, "[]");
    EXPECT_EQ(call(get_trust, request(Method::Get, "/api/compute/trust", tok)).body, R"({"submitters":[],"workers":[]})");

    with_state([&](AppState& s) {
        auto a = PaymentChannel::create("job-1", money_peer(1), money_peer(2), ChainType::ethereum_l2(L2Network::Base), 5000,
                                        "0xp", "0xq");
        // The id and the creation time are overwritten so that the whole answer can be compared as
        // text.
        a.id = "chan-1";
        // The second number is in nanoseconds: 123456000 prints as .123456, while the 0 of the
        // other channel prints no fraction. That channel is therefore the older one, yet it is
        // listed second, so the list does not run from oldest to newest.
        a.created_at = {1767323045, 123456000};
        s.payments->insert_funded(a, EscrowInfo{"esc-a", "send 5000 wei to 0xabc"});
        auto b = PaymentChannel::create("job-1", money_peer(1), money_peer(3), ChainType::lightning(), 70, "p", "q");
        b.id = "chan-2";
        b.created_at = {1767323045, 0};
        s.payments->insert_funded(b, EscrowInfo{"esc-b", "lnbc70"});
        // Settling with true marks the channel Released and sets its released amount to the full
        // escrow of 70.
        s.payments->mark_settled("chan-2", true);
        s.credit->record_given(money_peer(5), 10);
        s.credit->record_taken(money_peer(5), 70);
        // Recording 0 directly keeps 0 and still creates a row for the peer; the lift from 0 to 1
        // second seen in the restart test belongs to book_compute_given.
        s.credit->record_given(money_peer(6), 0);
    });
    // Both expected bodies: Python's json.dumps(..., sort_keys=True, separators=(",", ":")), the
    // times from datetime.isoformat().
    EXPECT_EQ(call(list_payments, request(Method::Get, "/api/compute/payments", tok)).body,
              R"([{"chain":"eth-base","created_at":"2026-01-02T03:04:05.123456+00:00","escrow_amount":5000,"id":"chan-1","job_id":"job-1","payee":"0202020202020202020202020202020202020202020202020202020202020202","payer":"0101010101010101010101010101010101010101010101010101010101010101","payment_details":"send 5000 wei to 0xabc","released_amount":0,"status":"Funded","unit":"wei"},)"
              R"({"chain":"lightning","created_at":"2026-01-02T03:04:05+00:00","escrow_amount":70,"id":"chan-2","job_id":"job-1","payee":"0303030303030303030303030303030303030303030303030303030303030303","payer":"0101010101010101010101010101010101010101010101010101010101010101","payment_details":"lnbc70","released_amount":70,"status":"Released","unit":"sats"}])");
    // Given 10 and taken 70 across the peers make a deficit of 60, above the allowance of 0, so
    // may_spend is false.
    EXPECT_EQ(call(get_credit, request(Method::Get, "/api/compute/credit", tok)).body,
              R"({"allowance_secs":0,"given_secs":10,"may_spend":false,"own_deficit_secs":60,"peers":[{"given_secs":10,"peer_id":"0505050505050505050505050505050505050505050505050505050505050505","taken_secs":70},{"given_secs":0,"peer_id":"0606060606060606060606060606060606060606060606060606060606060606","taken_secs":0}],"taken_secs":70})");
}

TEST_F(Money, SubmitChecksCreditOnlyForChainsWithoutABackend) {
    config.compute.emplace();
    // One second below the deficit of 70 - 10 = 60 recorded below, so a job that has to run on
    // credit is refused by the smallest margin.
    config.compute->credit_allowance_secs = 59;
    start();
    auto backend = std::make_shared<RecordingBackend>(ChainType::ethereum_l2(L2Network::Base));
    with_state([&](AppState& s) {
        // Base is the only chain with a backend. A job that prefers it is paid in money and skips
        // the credit check; a name that does not parse is treated like a chain without a backend.
        s.payments->register_backend(backend);
        s.credit->record_given(money_peer(5), 10);
        s.credit->record_taken(money_peer(5), 70);
    });
    struct Case {
        const char* chain;  // the rest of the body
        unsigned status;
    };
    const Case cases[] = {
        {"", 402},                                      // "lightning" by default, no backend
        {R"(,"preferred_chain":"lightning")", 402},
        {R"(,"preferred_chain":"Base")", 402},          // does not parse
        {R"(,"preferred_chain":"eth-arbitrum")", 402},  // no backend
        {R"(,"preferred_chain":"base")", 200},
        {R"(,"preferred_chain":"eth-base")", 200},
    };
    size_t stored = 0;
    for (const auto& c : cases) {
        auto r = submit(c.chain);
        EXPECT_EQ(r.status, c.status) << c.chain << " " << r.body;
        if (c.status == 402) {
            EXPECT_TRUE(r.body.empty());
        } else {
            ++stored;
        }
        // Checked after every case, so a refusal that stored the job anyway shows up at once.
        EXPECT_EQ(job_count(), stored) << "a refused job is not stored";
    }
    // Raised to exactly the deficit. The job names no chain, so it falls under the credit check
    // again and now passes it.
    with_state([&](AppState& s) { s.config.compute->credit_allowance_secs = 60; });
    EXPECT_EQ(submit("").status, 200u) << "a deficit equal to the allowance may still spend";
}

TEST_F(Money, JobViewShowsTheFirstChannelAndCancelRefundsEveryOpenOne) {
    start();
    auto backend = std::make_shared<RecordingBackend>(ChainType::lightning());
    with_state([&](AppState& s) { s.payments->register_backend(backend); });
    auto answer = submit("");
    ASSERT_EQ(answer.status, 200u);
    const std::string id = nlohmann::json::parse(answer.body)["id"];

    Request read = request(Method::Get, "/api/compute/jobs/" + id, token());
    // call() does not match paths, so the id is put in by hand, as the router would have taken it
    // from the path.
    read.params = {{"id", id}};
    // call() takes its request by value, so the same read request can be sent again each time the
    // view is needed.
    auto view_of = [&] { return nlohmann::json::parse(call(get_compute_job, read).body); };
    // The key is absent altogether, not null, as long as the job has no channel.
    EXPECT_FALSE(view_of().contains("payment"));

    std::string first, second, settled;
    with_state([&](AppState& s) {
        // insert_funded returns the id under which the channel is stored, which the view and the
        // later look-ups need.
        first = s.payments->insert_funded(PaymentChannel::create(id, money_peer(1), money_peer(2), ChainType::lightning(), 900, "a", "b"),
                                          EscrowInfo{"esc-1", "lnbc1"});
        second = s.payments->insert_funded(PaymentChannel::create(id, money_peer(1), money_peer(3), ChainType::lightning(), 50, "a", "c"),
                                           EscrowInfo{"esc-2", "lnbc2"});
        settled = s.payments->insert_funded(PaymentChannel::create(id, money_peer(1), money_peer(4), ChainType::lightning(), 10, "a", "d"),
                                            EscrowInfo{"esc-3", "lnbc3"});
        // Settled before the cancel, so the cancel meets two open channels and one that is already
        // Released.
        s.payments->mark_settled(settled, true);
    });
    EXPECT_EQ(view_of()["payment"].dump(),
              R"({"channel_id":")" + first + R"(","escrow_amount":900,"released_amount":0,"status":"Funded","unit":"sats"})");

    Request cancel = request(Method::Post, "/api/compute/jobs/" + id + "/cancel", token());
    cancel.params = {{"id", id}};
    // Captured only to keep the cancel's output out of the test report; its text is not checked
    // here.
    testing::internal::CaptureStdout();
    auto r = call(cancel_own_job, cancel);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200u);
    // Nothing in this test matched the job to a worker, so there was no remote node to tell.
    EXPECT_EQ(r.body, R"({"cancelled":true,"remote_notified":false})");
    // The refunds run in the order in which the channels were stored.
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"refund esc-1", "refund esc-2"})) << "the released one is left alone";
    with_state([&](AppState& s) {
        EXPECT_EQ(s.payments->get(first)->status, PaymentStatus::Refunded);
        EXPECT_EQ(s.payments->get(second)->status, PaymentStatus::Refunded);
        EXPECT_EQ(s.payments->get(settled)->status, PaymentStatus::Released);
        EXPECT_EQ(s.compute_jobs->get(id)->status.name(), "cancelled");
    });
    // The view goes on showing the first channel after it is closed, now with its new status.
    EXPECT_EQ(view_of()["payment"]["status"], "Refunded");
}

TEST_F(Money, FailedRefundLeavesTheChannelFundedAndIsLogged) {
    start();
    auto backend = std::make_shared<RecordingBackend>(ChainType::lightning());
    // Holds an escape sequence for terminal colours, to see that text from a backend cannot reach
    // the log as it is.
    backend->fail_with = "invoice \x1b[31mgone";
    with_state([&](AppState& s) { s.payments->register_backend(backend); });
    auto answer = submit("");
    const std::string id = nlohmann::json::parse(answer.body)["id"];
    std::string chan, orphan;
    with_state([&](AppState& s) {
        chan = s.payments->insert_funded(PaymentChannel::create(id, money_peer(1), money_peer(2), ChainType::lightning(), 9, "a", "b"),
                                         EscrowInfo{"esc-9", "lnbc9"});
        // This channel is on Polygon, for which no backend is registered, so its refund cannot
        // even be asked for.
        orphan = s.payments->insert_funded(
            PaymentChannel::create(id, money_peer(1), money_peer(2), ChainType::ethereum_l2(L2Network::Polygon), 9, "a", "b"),
            EscrowInfo{"esc-p", "send"});
    });
    Request cancel = request(Method::Post, "/api/compute/jobs/" + id + "/cancel", token());
    cancel.params = {{"id", id}};
    testing::internal::CaptureStdout();
    // The cancel succeeds even though neither refund goes through: the job is cancelled and the
    // money side is only reported in the log.
    EXPECT_EQ(call(cancel_own_job, cancel).status, 200u);
    const std::string log = testing::internal::GetCapturedStdout();
    // The search stops at "invoice", because what follows in the error text is changed on its way
    // to the log.
    EXPECT_NE(log.find("settlement for job " + id + " on lightning failed: invoice"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "the backend's text is sanitised";
    EXPECT_NE(log.find("cannot settle job " + id + ": eth-polygon backend gone"), std::string::npos) << log;
    with_state([&](AppState& s) {
        // Both channels stay Funded, since the money is still held; marking them Refunded would
        // hide an unpaid refund.
        EXPECT_EQ(s.payments->get(chan)->status, PaymentStatus::Funded);
        EXPECT_EQ(s.payments->get(orphan)->status, PaymentStatus::Funded);
        EXPECT_EQ(s.compute_jobs->get(id)->status.name(), "cancelled");
    });
}

TEST_F(Money, SettlementReleasesOnlyTheNamedWorkersChannels) {
    start();
    auto backend = std::make_shared<RecordingBackend>(ChainType::ethereum_l2(L2Network::Arbitrum));
    std::string to_two, to_three, other_job;
    with_state([&](AppState& s) {
        s.payments->register_backend(backend);
        // The amount is 100 times the payee byte, so the channel of peer 3 holds 300 and that of
        // peer 2 holds 200.
        auto chan = [&](std::string job, uint8_t payee, std::string escrow) {
            return s.payments->insert_funded(
                PaymentChannel::create(std::move(job), money_peer(1), money_peer(payee),
                                       ChainType::ethereum_l2(L2Network::Arbitrum), 100 * payee, "a", "b"),
                EscrowInfo{std::move(escrow), "send"});
        };
        to_two = chan("job-1", 2, "e2");
        to_three = chan("job-1", 3, "e3");
        other_job = chan("job-2", 2, "e4");
    });
    // A release in favour of one worker settles the job's channels both ways: peer 3 is paid, and
    // peer 2, who holds a channel on the same job, is refunded.
    run_void(marrowfen::dispatch::settle_job_payment_for_worker(state, "job-1", true, money_peer(3)));
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"refund e2", "release e3"}));
    // Settled channels are not settled again; the other job's channel was never touched.
    run_void(marrowfen::dispatch::settle_job_payment(state, "job-1", false));
    // job-2 has a channel for peer 2 only, so asking for peer 3 finds nothing and the backend is
    // not called.
    run_void(marrowfen::dispatch::refund_channel_for_payee(state, "job-2", money_peer(3)));
    EXPECT_EQ(backend->calls().size(), 2u);
    with_state([&](AppState& s) {
        EXPECT_EQ(s.payments->get(to_two)->status, PaymentStatus::Refunded);
        EXPECT_EQ(s.payments->get(to_three)->status, PaymentStatus::Released);
        // The released amount is the whole escrow, 100 * 3.
        EXPECT_EQ(s.payments->get(to_three)->released_amount, 300u);
        EXPECT_EQ(s.payments->get(other_job)->status, PaymentStatus::Funded);
    });
    // With the right payee the same function does refund, which shows that the earlier call did
    // nothing because of the peer.
    run_void(marrowfen::dispatch::refund_channel_for_payee(state, "job-2", money_peer(2)));
    EXPECT_EQ(backend->calls().back(), "refund e4");
}

// A channel stored after its job's settlement ran: what the job's state and last settlement say.
TEST_F(Money, LateChannelGetsWhatItsJobsSettlementDecided) {
    start();
    auto backend = std::make_shared<RecordingBackend>(ChainType::ethereum_l2(L2Network::Base));
    with_state([&](AppState& s) { s.payments->register_backend(backend); });
    namespace st = mw_compute::job::status;
    // Each case first brings the job into a state, then runs an earlier settlement if there is
    // one, and only then stores the channel. No expected call means that the channel must stay
    // Funded for a settlement still to come.
    struct Case {
        const char* name;
        std::function<void(AppState&, const std::string&)> before;  // the job's state and settlements
        std::optional<PeerId> released_for;  // a settlement that released to this worker ran first
        std::optional<std::string> expected;  // the backend call for the late channel
    };
    // The late channel pays worker in every case; other stands for a second worker whose result
    // was the one accepted.
    const PeerId worker = money_peer(2), other = money_peer(3);
    const std::vector<Case> cases = {
        {"result came first", [&](AppState& s, const std::string& id) { s.compute_jobs->get_mut(id)->status = st::Completed{"r"}; }, worker, "release"},
        {"result of another worker", [&](AppState& s, const std::string& id) { s.compute_jobs->get_mut(id)->status = st::Completed{"r"}; }, other, "refund"},
        {"still running", [&](AppState& s, const std::string& id) { s.compute_jobs->get_mut(id)->status = st::Matched{mw_core::time::UtcTime::now(), worker}; }, std::nullopt, std::nullopt},
        {"finished, settlement still to come", [&](AppState& s, const std::string& id) { s.compute_jobs->get_mut(id)->status = st::Failed{"x"}; }, std::nullopt, std::nullopt},
        {"job gone", [&](AppState& s, const std::string& id) { (void)s.compute_jobs->remove(id); }, std::nullopt, "refund"},
        // A job that completed for this worker and then left the store still pays it.
        {"completed job gone", [&](AppState& s, const std::string& id) { (void)s.compute_jobs->remove(id); }, worker, "release"},
        // A refund of an earlier round, before this escrow was asked for, is not this channel's.
        {"earlier round refunded", [&](AppState& s, const std::string& id) { s.compute_jobs->get_mut(id)->status = st::Completed{"r"}; }, std::nullopt, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // A new job for each case, so the state and settlements of one case do not reach the next.
        const std::string id = nlohmann::json::parse(submit("").body)["id"];
        with_state([&](AppState& s) { c.before(s, id); });
        // The job has no channel yet, so this settlement calls no backend; it only leaves behind
        // the decision to refund.
        if (std::string_view(c.name) == "earlier round refunded") run_void(marrowfen::dispatch::settle_job_payment(state, id, false));
        // The mark separates settlements that ran before the escrow was asked for from those after
        // it. It is taken after the refund above, so that refund does not count for the new
        // channel; with 0 every earlier settlement counts.
        uint64_t mark = 0;
        if (std::string_view(c.name) == "earlier round refunded")
            with_state([&](AppState& s) { mark = marrowfen::dispatch::settlement_mark(s); });
        // Runs before the channel exists, so it has nothing to pay; settle_late_channel has to
        // find the decision afterwards.
        if (c.released_for) run_void(marrowfen::dispatch::settle_job_payment_for_worker(state, id, true, *c.released_for));
        std::string chan;
        const std::string escrow = "late-" + std::to_string(i);
        with_state([&](AppState& s) {
            chan = s.payments->insert_funded(
                PaymentChannel::create(id, money_peer(1), worker, ChainType::ethereum_l2(L2Network::Base), 7, "a", "b"),
                EscrowInfo{escrow, "send"});
        });
        // The backend is shared by all cases, so a case is judged by how many calls it adds.
        const size_t calls = backend->calls().size();
        run_void(marrowfen::dispatch::settle_late_channel(state, id, chan, mark));
        if (c.expected) {
            // ASSERT, because the next line reads the last call and has to be sure that this case
            // made one.
            ASSERT_EQ(backend->calls().size(), calls + 1) << c.name;
            EXPECT_EQ(backend->calls().back(), *c.expected + " " + escrow) << c.name;
        } else {
            EXPECT_EQ(backend->calls().size(), calls) << c.name;
            with_state([&](AppState& s) { EXPECT_EQ(s.payments->get(chan)->status, PaymentStatus::Funded) << c.name; });
        }
    }
}

// Escrows read back at start pay for jobs no longer held: each is refunded, on every backend,
// except one a channel of this process already uses; a refund that fails is said and kept.
TEST_F(Money, EscrowsFromBeforeTheRestartAreRefunded) {
    start();
    auto evm = std::make_shared<RecordingBackend>(ChainType::ethereum_l2(L2Network::Base));
    auto ln = std::make_shared<RecordingBackend>(ChainType::lightning());
    // "in-use" stands in the middle, so the check below also shows that skipping it does not end
    // the pass before "old-2".
    evm->restored = {"old-1", "in-use", "old-2"};
    ln->restored = {"held-invoice"};
    with_state([&](AppState& s) {
        s.payments->register_backend(evm);
        s.payments->register_backend(ln);
        // Ties the escrow to a channel of this process; refunding it would take the money from a
        // job that is still running.
        s.payments->insert_funded(PaymentChannel::create("job", money_peer(1), money_peer(2),
                                                         ChainType::ethereum_l2(L2Network::Base), 1, "a", "b"),
                                  EscrowInfo{"in-use", "send"});
    });
    testing::internal::CaptureStdout();
    run_void(marrowfen::dispatch::refund_restored_escrows(state));
    // Compared before the second pass, which asks for the same escrows again because restored is a
    // fixed list in these backends.
    EXPECT_EQ(evm->calls(), (std::vector<std::string>{"refund old-1", "refund old-2"}));
    EXPECT_EQ(ln->calls(), (std::vector<std::string>{"refund held-invoice"}));
    // Set only after the first pass, so one test covers both log lines: the refund that worked and
    // the one that failed.
    ln->fail_with = "lnd unreachable";
    run_void(marrowfen::dispatch::refund_restored_escrows(state));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("escrow old-1 on eth-base from before the restart refunded: its job is gone"), std::string::npos) << log;
    EXPECT_NE(log.find("escrow held-invoice on lightning from before the restart not refunded: lnd unreachable"),
              std::string::npos) << log;
}

// The pause before the next try of a failed settlement: 30 s, doubling, never above 10 min.
TEST(SettlementBackoff, DoublesFromHalfAMinuteUpToTenMinutes) {
    // The pause doubles from the second failure on: 30 * 2^4 = 480 for five attempts. Six would
    // give 960 and is held at 600. 0 attempts count like 1, and 1000 shows that a huge count stays
    // at the limit instead of overflowing.
    const std::pair<uint32_t, int64_t> cases[] = {{0, 30}, {1, 30}, {2, 60}, {3, 120}, {4, 240},
                                                  {5, 480}, {6, 600}, {7, 600}, {1000, 600}};
    for (auto [attempts, secs] : cases) EXPECT_EQ(settlement_backoff(attempts).count(), secs) << attempts;
}

// A release that fails stays on record: not tried again before its pause is over, never turned
// into a refund, and after a restart (a new state on the same data folder) released, not refunded
// as an escrow whose job is gone. Once the backend confirms, the record is gone.
TEST_F(Money, FailedReleaseIsKeptAndRetriedAcrossARestart) {
    start();
    const auto base = ChainType::ethereum_l2(L2Network::Base);
    auto backend = std::make_shared<RecordingBackend>(base);
    // holds stays true, so the backend still has the escrow and the failed release is worth
    // keeping for another try.
    backend->fail_with = "Insufficient funds";
    std::string chan;
    with_state([&](AppState& s) {
        s.payments->register_backend(backend);
        chan = s.payments->insert_funded(PaymentChannel::create("job-9", money_peer(1), money_peer(2), base, 500, "a", "b"),
                                         EscrowInfo{"e9", "send"});
    });
    testing::internal::CaptureStdout();
    // The first failure writes the record with one attempt and a pause of 30 s.
    run_void(marrowfen::dispatch::settle_job_payment(state, "job-9", true));
    run_void(marrowfen::dispatch::retry_pending_settlements(state));  // its pause is not over
    // A later refund of the same job (the job store dropping it) is a release still.
    run_void(marrowfen::dispatch::settle_job_payment(state, "job-9", false));
    std::string log = testing::internal::GetCapturedStdout();
    // Two releases and no refund: one from the first settlement and one from the call that asked
    // for a refund. The retry in between added none, while the new settlement did not wait for the
    // pause.
    EXPECT_EQ(backend->calls(), (std::vector<std::string>{"release e9", "release e9"}));
    EXPECT_NE(log.find("settlement for job job-9 on eth-base failed: Insufficient funds"), std::string::npos) << log;
    EXPECT_NE(log.find("settlement of job job-9 on eth-base tried again in 30 s"), std::string::npos) << log;
    EXPECT_NE(log.find("settlement of job job-9 on eth-base tried again in 60 s"), std::string::npos) << log;
    // The channel stays Funded until a backend confirms, so the debt remains visible.
    with_state([&](AppState& s) { EXPECT_EQ(s.payments->get(chan)->status, PaymentStatus::Funded); });
    auto file = mw_core::fs::read_file(config.data_dir / "pending_settlements.json");
    ASSERT_TRUE(file);
    auto stored = nlohmann::json::parse(*file);
    ASSERT_EQ(stored.size(), 1u) << *file;
    EXPECT_EQ(stored[0]["chain"], "eth-base");
    EXPECT_EQ(stored[0]["escrow_id"], "e9");
    EXPECT_EQ(stored[0]["job_id"], "job-9");
    // Still true after the refund request, so once a release is on record it wins.
    EXPECT_EQ(stored[0]["release"], true);
    // Both failures are counted; the second one is what raised the pause to 60 s.
    EXPECT_EQ(stored[0]["attempts"], 2);

    start();  // the jobs and channels are gone, the escrow and the record are not
    auto again = std::make_shared<RecordingBackend>(base);
    // e9 has a record and e10 has none, which is the only difference between the two escrows after
    // the restart.
    again->restored = {"e9", "e10"};
    with_state([&](AppState& s) { s.payments->register_backend(again); });
    testing::internal::CaptureStdout();
    run_void(marrowfen::dispatch::refund_restored_escrows(state));
    run_void(marrowfen::dispatch::retry_pending_settlements(state));
    log = testing::internal::GetCapturedStdout();
    // The start-up pass passes over e9 because it is on record and refunds e10, then the retry
    // releases e9. The 60 s pause set before the restart does not hold it back.
    EXPECT_EQ(again->calls(), (std::vector<std::string>{"refund e10", "release e9"}));
    EXPECT_NE(log.find("escrow e9 of job job-9 on eth-base released after a retry"), std::string::npos) << log;
    EXPECT_EQ(mw_core::fs::read_file(config.data_dir / "pending_settlements.json").value(), "[]");
    // With the record gone, another pass finds nothing to do, so the worker is not paid twice.
    run_void(marrowfen::dispatch::retry_pending_settlements(state));
    EXPECT_EQ(again->calls().size(), 2u);
}

// A settlement whose escrow the backend no longer holds is dropped: nothing is left to pay.
TEST_F(Money, SettlementOfAnEscrowThatIsGoneIsDropped) {
    start();
    const auto base = ChainType::ethereum_l2(L2Network::Base);
    auto backend = std::make_shared<RecordingBackend>(base);
    backend->fail_with = "unknown evm escrow: e5";
    // The release fails, and the backend says that it does not have the escrow either; both
    // together make the settlement count as finished.
    backend->holds = false;
    with_state([&](AppState& s) {
        s.payments->register_backend(backend);
        s.payments->insert_funded(PaymentChannel::create("job-5", money_peer(1), money_peer(2), base, 5, "a", "b"),
                                  EscrowInfo{"e5", "send"});
    });
    testing::internal::CaptureStdout();
    run_void(marrowfen::dispatch::settle_job_payment(state, "job-5", true));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("escrow e5 of job job-5 on eth-base is gone: nothing left to settle"), std::string::npos) << log;
    // The file holds an empty list, so a restart will not take the settlement up again.
    EXPECT_EQ(mw_core::fs::read_file(config.data_dir / "pending_settlements.json").value(), "[]");
}

// The stored list: what a restart reads back, and files it refuses.
TEST(PendingSettlementsFile, ReadsBackWhatItWroteAndRefusesBadShapes) {
    // The two entries cover both directions and the edge values: an empty job id, zero attempts
    // and a next try of 0.
    const std::vector<PendingSettlement> list = {
        {.chain = "eth-base", .escrow_id = "e1", .job_id = "j1", .release = true, .attempts = 3, .next_try = 1700000000},
        {.chain = "lightning", .escrow_id = "h", .job_id = "", .release = false, .attempts = 0, .next_try = 0}};
    const std::string text = pending_settlements_to_json(list);
    EXPECT_EQ(text,
              R"([{"chain":"eth-base","escrow_id":"e1","job_id":"j1","release":true,"attempts":3,"next_try":1700000000},)"
              R"({"chain":"lightning","escrow_id":"h","job_id":"","release":false,"attempts":0,"next_try":0}])");
    // Reading back must give equal entries in the same order.
    EXPECT_EQ(pending_settlements_from_json(text), list);
    // attempts and next_try may be left out and attempts then starts at 0, whereas release is
    // required, as the refused entries below show.
    auto minimal = pending_settlements_from_json(R"([{"chain":"eth-base","escrow_id":"e","job_id":"j","release":false}])");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->at(0).attempts, 0u);
    // Refused are an object in place of the list, a list element that is no object, a missing
    // release, a release given as text, a cut-off list and an empty text. One bad entry refuses
    // the whole file.
    for (const char* bad : {"{}", "[1]", R"([{"chain":"c","escrow_id":"e","job_id":"j"}])",
                            R"([{"chain":"c","escrow_id":"e","job_id":"j","release":"yes"}])", "[", ""})
        EXPECT_FALSE(pending_settlements_from_json(bad)) << bad;
}

// A pending-settlements file that does not read is moved aside at start, not saved over.
TEST_F(Money, DamagedPendingSettlementsFileIsSetAside) {
    // Cut off in the middle of an entry, as a write that was broken off would leave it.
    money_write(config.data_dir / "pending_settlements.json", "[{\"chain\":");
    start();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config.data_dir))
        if (e.path().filename().string().starts_with("pending_settlements.json")) names.push_back(e.path().filename().string());
    // Just one matching name means that the file was moved rather than copied, and that no new one
    // was written in its place at start.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("pending_settlements.json.damaged-")) << names[0];
    // The bytes are unchanged, so whoever looks into it can still recover the settlements listed
    // there.
    EXPECT_EQ(mw_core::fs::read_file(config.data_dir / names[0]).value(), "[{\"chain\":");
}
