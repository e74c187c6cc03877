// Drives the EVM backends that a node's configuration describes, built as the daemon builds them
// at start (signer, store in the data folder, restore and reconcile), for the end-to-end tests.
//   evm_backend_probe CONFIG [--poll-ms N] [--attempts N] COMMAND ARGS...
//     create CHAIN AMOUNT PAYER PAYEE   opens an escrow
//     release CHAIN ESCROW_ID           pays it and waits for the receipt
//     refund CHAIN ESCROW_ID            drops it
//     balance CHAIN ADDRESS             the address's balance in wei
//     release-all CHAIN ID...           releases them all at once, one thread each
//     release-refund CHAIN ID MS        releases it, and refunds it MS milliseconds later
//     backends                          the chains that have a backend
// The log goes to standard output; the last line on standard error is one JSON object, either
// {"ok": true, ...} or {"ok": false, "error": TEXT}.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mw_core/config.hpp"
#include "mw_core/log.hpp"
#include "mw_pay/evm_backend.hpp"

using nlohmann::json;

namespace {

int say(const json& j) {
    std::fprintf(stderr, "%s\n", j.dump().c_str());
    return 0;
}

int fail(const std::string& e) { return say({{"ok", false}, {"error", e}}); }

}  // namespace

int main(int argc, char** argv) {
    mw_core::log::init_from_env();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return 2;
    auto config = mw_core::config::Config::load(args[0]);
    if (!config) return fail(config.error().message());
    args.erase(args.begin());
    std::chrono::milliseconds poll{2000};
    uint32_t attempts = 45;
    while (args.size() >= 2 && args[0].starts_with("--")) {
        if (args[0] == "--poll-ms") poll = std::chrono::milliseconds(std::stoul(args[1]));
        else if (args[0] == "--attempts") attempts = static_cast<uint32_t>(std::stoul(args[1]));
        else return 2;
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return 2;

    const auto& entries = config->payments.evm;
    auto backends = mw_compute::evm::build_evm_backends(entries, config->data_dir);
    if (args[0] == "backends") {
        json chains = json::array();
        for (const auto& b : backends) chains.push_back(b.chain);
        return say({{"ok", true}, {"chains", chains}});
    }
    if (args.size() < 3) return 2;
    std::shared_ptr<mw_compute::evm::EvmL2Backend> backend;
    for (const auto& b : backends)
        if (b.chain == args[1]) backend = b.backend;
    if (!backend) return fail("no backend for " + args[1]);
    backend->set_receipt_polling(poll, attempts);

    const std::string& cmd = args[0];
    if (cmd == "create" && args.size() == 5) {
        auto r = backend->create_escrow(std::stoull(args[2]), args[3], args[4]);
        if (!r) return fail(r.error());
        return say({{"ok", true}, {"escrow_id", r->escrow_id}, {"payment_details", r->payment_details}});
    }
    if (cmd == "release" || cmd == "refund") {
        auto r = cmd == "release" ? backend->release_escrow(args[2]) : backend->refund_escrow(args[2]);
        if (!r) return fail(r.error());
        return say({{"ok", true}});
    }
    if (cmd == "release-all") {
        std::vector<std::expected<void, std::string>> results(args.size() - 2);
        std::vector<std::thread> threads;
        for (size_t i = 2; i < args.size(); ++i)
            threads.emplace_back([&, i] { results[i - 2] = backend->release_escrow(args[i]); });
        for (auto& t : threads) t.join();
        json out = json::array();
        for (const auto& r : results) out.push_back(r ? json{{"ok", true}} : json{{"ok", false}, {"error", r.error()}});
        return say({{"ok", true}, {"results", out}});
    }
    if (cmd == "release-refund" && args.size() == 4) {
        std::expected<void, std::string> released;
        std::thread t([&] { released = backend->release_escrow(args[2]); });
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(args[3])));
        auto refunded = backend->refund_escrow(args[2]);
        say(refunded ? json{{"ok", true}} : json{{"ok", false}, {"error", refunded.error()}});
        t.join();
        return released ? say({{"ok", true}}) : fail(released.error());
    }
    if (cmd == "balance") {
        auto r = backend->check_balance(args[2]);
        if (!r) return fail(r.error());
        return say({{"ok", true}, {"balance", *r}});
    }
    return 2;
}
