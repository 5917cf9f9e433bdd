#pragma once

#include "ventrel/server/resource_settings.hpp"

namespace ventrel::resource {

// The operation frame carries these settings, so it owns their definitions; resource code
// uses them under its own names.
using FetchSettings = server::FetchSettings;
using JqSettings = server::JqSettings;
using ListSettings = server::ListSettings;
using Settings = server::ResourceSettings;

}  // namespace ventrel::resource
