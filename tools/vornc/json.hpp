// The schedule document writer, shared with the Python module, under the name
// vornc's commands call it by.
#pragma once

#include <vorn/schedule_json.hpp>

namespace vornc {

using vorn::json::write_schedule_document;

}  // namespace vornc
