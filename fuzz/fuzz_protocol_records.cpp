// The signed records other nodes send: announcements (repository, blob, collection, model,
// cache), compute offers and the job messages (submission, result, cancel). Input: one JSON text,
// read as each of them. An accepted record must be checkable (signature, proof of work) without
// harm, and its JSON must read back to the same record and write the same text again.
#include <cstdlib>
#include <string>
#include <string_view>

#include "mw_core/protocol.hpp"

namespace {

using namespace mw_core::protocol;

template <class T>
void round_trip(const T& r) {
    std::string text = r.to_json();
    auto again = T::from_json(text);
    if (!again || !(*again == r)) std::abort();
    if (again->to_json() != text) std::abort();
}

template <class T>
void signed_record(std::string_view text) {
    auto r = T::from_json(text);
    if (!r) {
        if (r.error().message.empty()) std::abort();
        return;
    }
    (void)r->signable_payload();
    (void)r->verify();
    round_trip(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto r = RepoAnnouncement::from_json(text)) {
        (void)r->signed_bytes();
        (void)r->verify();
        round_trip(*r);
    }
    signed_record<BlobAnnouncement>(text);
    signed_record<CollectionAnnouncement>(text);
    signed_record<ModelAnnouncement>(text);
    signed_record<CacheAnnouncement>(text);
    if (auto r = ComputeOfferMessage::from_json(text)) {
        (void)r->signable_payload();
        (void)r->verify_with_bits(16);
        round_trip(*r);
    }
    signed_record<JobSubmissionMessage>(text);
    signed_record<JobResultMessage>(text);
    signed_record<JobCancelMessage>(text);
    return 0;
}
