// Drives the Lightning backend that a node's configuration describes, registered with a payment
// manager exactly as the daemon does at start (certificate and macaroon files, the escrow store
// in the data folder, restore and reconcile), for the end-to-end tests.
//   lnd_backend_probe CONFIG COMMAND ARGS...
//     backends                       the chains that have a backend
//     create AMOUNT PAYER PAYEE      opens an escrow (a hold invoice)
//     create-many N AMOUNT           opens N escrows at once, one thread each
//     release ID | refund ID         settles or cancels it
//     state ID                       the invoice's state on the node
//     funded ID                      true, false or null (cannot tell)
//     pay REQUEST CAP                pays another node's payment request within CAP satoshis
//     balance                        the node's local channel balance
//     session                        the commands above, one a line from standard input, each
//                                    answered by one line on standard error, all on the one
//                                    backend built at start
//     market AMOUNT success|failure  as the market pays a job: the worker's backend opens the
//                                    escrow, the submitter pays its request within the job's cap,
//                                    the worker sees it funded, then it is settled when the job
//                                    succeeded and cancelled when it failed
// The log goes to standard output; the last line on standard error is one JSON object, either
// {"ok": true, ...} or {"ok": false, "error": TEXT}.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mw_core/config.hpp"
#include "mw_core/crypto.hpp"
#include "mw_core/log.hpp"
#include "market/payments.hpp"
#include "node/payment_backends.hpp"
#include "mw_pay/lnd_backend.hpp"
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

json funded_json(const std::optional<bool>& f) { return f ? json(*f) : json(nullptr); }

namespace pay = mw_compute::payment;
int command(pay::PaymentManager& manager, const std::vector<std::string>& args);

}  // namespace

int main(int argc, char** argv) {
    mw_core::log::init_from_env();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) return 2;
    auto config = mw_core::config::Config::load(args[0]);
    if (!config) return fail(config.error().message());
    args.erase(args.begin());

    pay::PaymentManager manager;
    marrowfen::api::register_payment_backends(manager, *config, marrowfen::api::system_backend_builders());
    if (args[0] != "session") return command(manager, args);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) continue;
        if (command(manager, words) == 2) fail("bad command");
        std::fflush(stdout);
    }
    return 0;
}

namespace {

int command(pay::PaymentManager& manager, const std::vector<std::string>& args) {
    const std::string& cmd = args[0];
    if (cmd == "backends") return say({{"ok", true}, {"chains", manager.backend_chains()}});
    auto backend = manager.backend_for(pay::ChainType::lightning());
    auto lnd = std::dynamic_pointer_cast<mw_compute::lightning::LndBackend>(backend);
    if (!lnd) return fail("no lightning backend");

    if (cmd == "create" && args.size() == 4) {
        auto r = backend->create_escrow(std::stoull(args[1]), args[2], args[3]);
        if (!r) return fail(r.error());
        return say({{"ok", true}, {"escrow_id", r->escrow_id}, {"payment_details", r->payment_details}});
    }
    if (cmd == "create-many" && args.size() == 3) {
        std::vector<std::expected<pay::EscrowInfo, std::string>> results(std::stoul(args[1]));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] { results[i] = backend->create_escrow(std::stoull(args[2]), "payer", "payee"); });
        for (auto& t : threads) t.join();
        json out = json::array();
        for (const auto& r : results)
            out.push_back(r ? json{{"ok", true}, {"escrow_id", r->escrow_id}} : json{{"ok", false}, {"error", r.error()}});
        return say({{"ok", true}, {"results", out}});
    }
    if ((cmd == "release" || cmd == "refund") && args.size() == 2) {
        auto r = cmd == "release" ? backend->release_escrow(args[1]) : backend->refund_escrow(args[1]);
        if (!r) return fail(r.error());
        return say({{"ok", true}});
    }
    if (cmd == "state" && args.size() == 2) {
        auto r = lnd->invoice_state(args[1]);
        if (!r) return fail(r.error());
        return say({{"ok", true}, {"state", mw_compute::lightning::invoice_state_name(*r)}});
    }
    if (cmd == "funded" && args.size() == 2) {
        auto r = backend->escrow_funded(args[1]);
        if (!r) return fail(r.error());
        return say({{"ok", true}, {"funded", funded_json(*r)}});
    }
    if (cmd == "pay" && args.size() == 3) {
        auto r = backend->pay_invoice(args[1], std::stoull(args[2]));
        if (!r) return fail(r.error());
        return say({{"ok", true}});
    }
    if (cmd == "balance") {
        auto r = backend->check_balance("");
        if (!r) return fail(r.error());
        return say({{"ok", true}, {"balance", *r}});
    }
    if (cmd == "market" && args.size() == 3) {
        const uint64_t amount = std::stoull(args[1]);
        const std::string job_id = mw_core::crypto::uuid_v4();
        const auto submitter = peer(1), worker = peer(2);
        auto channel = pay::PaymentChannel::create(job_id, submitter, worker, pay::ChainType::lightning(), amount,
                                                   submitter.to_string(), worker.to_string());
        // The worker opens the escrow when it accepts the job.
        auto escrow = manager.backend_for(channel.chain)->create_escrow(amount, channel.payer_account,
                                                                        channel.payee_account);
        if (!escrow) return fail(escrow.error());
        // The submitter pays the worker's request, held to the job's cap.
        auto paid = manager.backend_for(channel.chain)->pay_invoice(escrow->payment_details, amount);
        if (!paid) return fail(paid.error());
        // The worker runs the job only once the payment is held.
        auto funded = manager.backend_for(channel.chain)->escrow_funded(escrow->escrow_id);
        if (!funded) return fail(funded.error());
        if (*funded != std::optional<bool>(true)) return fail("escrow not funded");
        const std::string channel_id = manager.insert_funded(std::move(channel), *escrow);
        auto settle = manager.settle_info(job_id);
        if (!settle) return fail("no escrow to settle");
        const bool success = args[2] == "success";
        auto settled = success ? manager.backend_for(settle->chain)->release_escrow(settle->escrow_id)
                               : manager.backend_for(settle->chain)->refund_escrow(settle->escrow_id);
        if (!settled) return fail(settled.error());
        manager.mark_settled(settle->channel_id, success);
        const auto* done = manager.get(channel_id);
        return say({{"ok", true},
                    {"escrow_id", settle->escrow_id},
                    {"payment_request", escrow->payment_details},
                    {"status", pay::payment_status_name(done->status)},
                    {"released_amount", done->released_amount}});
    }
    return 2;
}

}  // namespace
