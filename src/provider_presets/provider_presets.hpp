// The provider presets and the failure kinds of a provider's answer.
#pragma once

#include "provider_presets/detail/provider_failure.hpp"
#include "provider_presets/detail/provider_presets.hpp"
