#pragma once

#include "ventrel/support/log.hpp"

namespace host {

// Writes every log event as one JSON line on standard error:
// {"time":…,"level":…,"target":…,"message":…,"fields":{…}}.
void install_json_log();

}  // namespace host
