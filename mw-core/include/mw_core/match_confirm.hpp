#pragma once
// A worker's check, before it takes a job another node offered it, that the offer is the
// submitter's own and current: a copy of a signed submission proves who wrote it, never that it
// was meant for this worker now. The worker asks with a nonce of its own; the submitter answers
// with a record signed over the job, both nodes and that nonce, so no earlier answer fits.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mw_core/identity.hpp"
#include "mw_core/json_record.hpp"
#include "mw_core/types.hpp"

namespace mw_core::protocol {

// The worker's question: did the submitter offer job `job_id` to `worker`, and does it still want
// it run there? `nonce`: 32 fresh random bytes as 64 lower-case hex digits.
struct MatchQuery {
    std::string job_id;
    PeerId worker;
    std::string nonce;

    static std::string fresh_nonce();
    static bool valid_nonce(std::string_view nonce);

    bool operator==(const MatchQuery&) const = default;
    MW_CORE_JSON_RECORD(MatchQuery);
};

// The submitter's answer, signed by `submitter`. `reason` says why not when `wanted` is false.
// `facts` holds what else the submitter vouches for about the match (name to text, signed in
// name order), so that later terms need no new record.
struct MatchConfirmation {
    std::string job_id;
    PeerId submitter;
    PeerId worker;
    std::string nonce;
    bool wanted = false;
    std::string reason;
    std::map<std::string, std::string> facts;
    std::vector<uint8_t> signature;

    // "marrowfen:match-confirm:" || job_id 0 || submitter || worker || nonce 0 || wanted (1 byte)
    // || reason 0 || count of facts (u32 LE) || each name 0 value 0.
    std::array<uint8_t, 32> signable_payload() const;
    void sign(const Identity& id);
    bool verify() const;  // under submitter
    // Verifies and answers exactly this question of this submitter.
    bool answers(const MatchQuery& q, const PeerId& expected_submitter) const;

    bool operator==(const MatchConfirmation&) const = default;
    MW_CORE_JSON_RECORD(MatchConfirmation);
};

}  // namespace mw_core::protocol
