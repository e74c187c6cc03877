#pragma once
// The shell lines of the built-in cache actions: they call the node's own command line, which
// reaches the API with the job's MF_API_URL and MF_JOB_TOKEN.
#include <map>
#include <string>

namespace mw_compute::cache {

// "marrowfen/cache-save": `marrowfen cache save` with the step's key and path.
std::string cache_save_step_script(const std::map<std::string, std::string>& with);

// "marrowfen/cache": `marrowfen cache restore`, its "cache-hit=..." line appended to $MF_OUTPUTS.
std::string cache_restore_step_script(const std::map<std::string, std::string>& with);

}  // namespace mw_compute::cache
