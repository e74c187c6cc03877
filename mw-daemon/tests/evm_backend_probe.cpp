// Drives the EVM backends that a node's configuration describes, registered with a payment
// manager exactly as the daemon does at start (signer, store in the data folder, restore and
// reconcile), for the end-to-end tests.
//   evm_backend_probe CONFIG [--poll-ms N] [--attempts N] COMMAND ARGS...
//     create CHAIN AMOUNT PAYER PAYEE   opens an escrow
//     release CHAIN ESCROW_ID           pays it and waits for the receipt
//     refund CHAIN ESCROW_ID            drops it
//     balance CHAIN ADDRESS             the address's balance in wei
//     release-all CHAIN ID...           releases them all at once, one thread each
//     release-refund CHAIN ID MS        releases it, and refunds it MS milliseconds later
//     backends                          the chains that have a backend
//     market CHAIN AMOUNT PAYEE success|failure
//                                       as the market pays a job: the backends filed with a
//                                       payment manager, a channel with its escrow, then released
//                                       when the job succeeded and refunded when it failed
// The log goes to standard output; the last line on standard error is one JSON object, either
// {"ok": true, ...} or {"ok": false, "error": TEXT}.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mw_core/config.hpp"
#include "market/payments.hpp"
#include "node/payment_backends.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "mw_pay/evm_backend.hpp"
#include "mw_pay/payment.hpp"

using nlohmann::json;

namespace {

int say(const json& j) {
    std::fprintf(stderr, "%s\n", j.dump().c_str());
    return 0;
}

int fail(const std::string& e) { return say({{"ok", false}, {"error", e}}); }

mw_core::PeerId peer(uint8_t fill) {
    mw_core::PeerId::Bytes b;
    b.fill(fill);
    return mw_core::PeerId(b);
}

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

    namespace pay = mw_compute::payment;
    const auto& entries = config->payments.evm;
    pay::PaymentManager manager;
    marrowfen::api::register_payment_backends(manager, *config, marrowfen::api::system_backend_builders());
    for (const auto& chain : manager.backend_chains()) {
        auto evm = std::dynamic_pointer_cast<mw_compute::evm::EvmL2Backend>(
            manager.backend_for(pay::ChainType::from_str(chain).value()));
        if (evm) evm->set_receipt_polling(poll, attempts);
    }
    if (args[0] == "backends") return say({{"ok", true}, {"chains", manager.backend_chains()}});
    if (args[0] == "market" && args.size() == 5) {
        auto chain = pay::ChainType::from_str(args[1]);
        if (!chain) return fail(chain.error());
        std::string payer_account;
        for (const auto& e : entries)
            if (auto c = pay::ChainType::from_str(e.network); c && *c == *chain) payer_account = e.from_address;
        const uint64_t amount = std::stoull(args[2]);
        const std::string job_id = mw_core::crypto::uuid_v4();
        auto channel = pay::PaymentChannel::create(job_id, peer(1), peer(2), *chain, amount, payer_account, args[3]);
        auto backend = manager.backend_for(*chain);
        if (!backend) return fail("no backend for " + args[1]);
        auto escrow = backend->create_escrow(amount, channel.payer_account, channel.payee_account);
        if (!escrow) return fail(escrow.error());
        const std::string channel_id = manager.insert_funded(std::move(channel), *escrow);
        auto settle = manager.settle_info(job_id);
        if (!settle) return fail("no escrow to settle");
        const bool success = args[4] == "success";
        auto settled = success ? manager.backend_for(settle->chain)->release_escrow(settle->escrow_id)
                               : manager.backend_for(settle->chain)->refund_escrow(settle->escrow_id);
        if (!settled) return fail(settled.error());
        manager.mark_settled(settle->channel_id, success);
        const auto* done = manager.get(channel_id);
        return say({{"ok", true},
                    {"escrow_id", settle->escrow_id},
                    {"status", pay::payment_status_name(done->status)},
                    {"released_amount", done->released_amount},
                    {"chains", manager.backend_chains()}});
    }
    if (args.size() < 3) return 2;
    auto chain = pay::ChainType::from_str(args[1]);
    if (!chain) return fail(chain.error());
    auto backend = std::dynamic_pointer_cast<mw_compute::evm::EvmL2Backend>(manager.backend_for(*chain));
    if (!backend) return fail("no backend for " + args[1]);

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
