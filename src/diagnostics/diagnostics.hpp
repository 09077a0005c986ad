// The log, its records and the panic path.
#pragma once

#include "diagnostics/detail/diagnostics_log.hpp"
#include "diagnostics/detail/log_record.hpp"
#include "diagnostics/detail/panic.hpp"
