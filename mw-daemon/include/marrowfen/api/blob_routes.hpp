#pragma once
// The blob and transfer routes, and the pieces of them that the fetcher and tests share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowfen/api/http.hpp"
#include "mw_core/identity.hpp"
#include "mw_core/types.hpp"

namespace marrowfen::api {

void register_blob_routes(Router& r);

// The JSON of a signed blob announcement of this node, ready for the DHT.
std::vector<uint8_t> signed_blob_announcement(const mw_core::Identity& identity, const mw_core::BlobId& blob,
                                              uint64_t size, uint32_t piece_count, std::optional<uint32_t> have_pieces);

// What a request's job token ("Bearer mfj.…", minted by this node, not expired) lets it do here.
struct JobCaller {
    std::string job_id;
    bool allows_contents_read = false;
    bool allows_contents_write = false;
};
std::optional<JobCaller> bearer_job(const Request& req, const mw_core::PeerId& self);

// The folder a job runs in: "jobs/<job id>" in the data folder.
std::filesystem::path job_folder_of(const std::filesystem::path& data_dir, std::string_view job_id);
// Whether `path`, links and ".." resolved, lies strictly inside `folder` (both must exist).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace marrowfen::api
