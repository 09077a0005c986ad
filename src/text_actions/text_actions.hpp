// Text-action jobs from start to finish: the runner, the driver, the application of results, the host.
#pragma once

#include "text_actions/detail/apply.hpp"
#include "text_actions/detail/driver.hpp"
#include "text_actions/detail/host.hpp"
#include "text_actions/detail/runner.hpp"
