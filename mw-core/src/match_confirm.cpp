/*
 * Converts a query and its signed confirmation to and from JSON, and signs and checks the
 * confirmation. The confirmation repeats the query's job id, worker and nonce, and answers accepts
 * it only when these match and the submitter's signature holds. sign and verify hash the same
 * fields through signable_payload, so all of them must be filled in before sign is called.
 */
#include "mw_core/match_confirm.hpp"

#include <algorithm>

#include "mw_core/crypto.hpp"
#include "mw_core/hex.hpp"
#include "mw_core/json.hpp"
#include "mw_core/record_json.hpp"
#include "mw_core/signing.hpp"

namespace mw_core::protocol {

using json::ByteArray;
using json::Json;
using json::JsonError;
using json::RecordReader;
using signing::Payload;

namespace {

constexpr size_t kNonceBytes = 32;

std::expected<MatchQuery, JsonError> read_query(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "MatchQuery", 3));
    MW_TRY(job_id, r.req<std::string>("job_id"));
    MW_TRY(worker, r.req<PeerId>("worker"));
    MW_TRY(nonce, r.req<std::string>("nonce"));
    return MatchQuery{std::move(job_id), worker, std::move(nonce)};
}

Json write_query(const MatchQuery& q) {
    Json o = Json::object();
    o["job_id"] = q.job_id;
    o["worker"] = json::write(q.worker);
    o["nonce"] = q.nonce;
    return o;
}

std::expected<MatchConfirmation, JsonError> read_confirmation(const Json& v) {
    MW_TRY(r, RecordReader::of(v, "MatchConfirmation", 8));
    MW_TRY(job_id, r.req<std::string>("job_id"));
    MW_TRY(submitter, r.req<PeerId>("submitter"));
    MW_TRY(worker, r.req<PeerId>("worker"));
    MW_TRY(nonce, r.req<std::string>("nonce"));
    MW_TRY(wanted, r.req<bool>("wanted"));
    MW_TRY(reason, r.req<std::string>("reason"));
    // facts is the one field that may be absent; the seven others are required.
    MW_TRY(facts, (r.or_default<std::map<std::string, std::string>>("facts")));
    // Travels as a JSON array of numbers, not as hex. Its length is not checked at this point.
    MW_TRY(signature, r.req<ByteArray>("signature"));
    MatchConfirmation c;
    c.job_id = std::move(job_id);
    c.submitter = submitter;
    c.worker = worker;
    c.nonce = std::move(nonce);
    c.wanted = wanted;
    c.reason = std::move(reason);
    c.facts = std::move(facts);
    c.signature = std::move(signature.bytes);
    return c;
}

Json write_confirmation(const MatchConfirmation& c) {
    Json o = Json::object();
    o["job_id"] = c.job_id;
    o["submitter"] = json::write(c.submitter);
    o["worker"] = json::write(c.worker);
    o["nonce"] = c.nonce;
    o["wanted"] = c.wanted;
    o["reason"] = c.reason;
    o["facts"] = json::write(c.facts);
    o["signature"] = json::write(ByteArray{c.signature});
    return o;
}

}  // namespace

MW_CORE_DEFINE_JSON_RECORD(MatchQuery, read_query, write_query)
MW_CORE_DEFINE_JSON_RECORD(MatchConfirmation, read_confirmation, write_confirmation)

std::string MatchQuery::fresh_nonce() {
    std::array<uint8_t, kNonceBytes> b{};
    crypto::random_bytes(b);
    return hex::encode(b);
}

// Exactly 64 characters, two for each of the 32 bytes. Uppercase is refused, so a nonce has a
// single accepted spelling.
bool MatchQuery::valid_nonce(std::string_view nonce) {
    return nonce.size() == 2 * kNonceBytes &&
           std::ranges::all_of(nonce, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::array<uint8_t, 32> MatchConfirmation::signable_payload() const {
    Payload p("marrowfen:match-confirm:");
    p.text0(job_id).key(submitter).key(worker).text0(nonce).flag(wanted).text0(reason);
    // The count goes in before the pairs, which marks where they end. facts is read as a std::map,
    // so the loop runs in name order and both sides hash the same bytes whatever order the JSON
    // had.
    p.le(static_cast<uint32_t>(facts.size()));
    for (const auto& [name, value] : facts) p.text0(name).text0(value);
    return p.finish();
}

void MatchConfirmation::sign(const Identity& id) { signature = signing::sign_digest(id, signable_payload()); }

bool MatchConfirmation::verify() const { return signing::signed_by(submitter, signable_payload(), signature); }

// The plain comparisons run first and the signature check last. wanted is not looked at: a signed
// refusal is an answer too, so the caller must read that field itself.
bool MatchConfirmation::answers(const MatchQuery& q, const PeerId& expected_submitter) const {
    return submitter == expected_submitter && job_id == q.job_id && worker == q.worker && nonce == q.nonce &&
           MatchQuery::valid_nonce(nonce) && verify();
}

}  // namespace mw_core::protocol
