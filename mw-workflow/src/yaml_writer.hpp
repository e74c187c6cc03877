#pragma once
// YAML text of a value tree, such that parse_yaml gives the same tree back (mapping order, kinds
// and tags kept; comments and layout of the source are not).
#include <expected>
#include <string>

#include "mw_workflow/workflow_yaml.hpp"

namespace mw_compute::workflow {

std::expected<std::string, ContextError> write_yaml(const YamlValue& value);

}  // namespace mw_compute::workflow
