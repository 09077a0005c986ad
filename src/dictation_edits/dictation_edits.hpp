// The pending edits of finished dictations and the clean-up after deletions.
#pragma once

#include "dictation_edits/detail/deletion_cleanup.hpp"
#include "dictation_edits/detail/edits_state.hpp"
#include "dictation_edits/detail/pending_edits_json.hpp"
