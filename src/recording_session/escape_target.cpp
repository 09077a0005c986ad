/*
 * Forwards an escape cancel to the dictation flow and answers each recording start with an error.
 */
#include "recording_session/detail/escape_target.hpp"

#include "dictation_flow/dictation_flow.hpp"

namespace orvi::recording_session {

Result<std::string> FlowEscapeTarget::start_recording_session(const hotkey::ShortcutStartRequest&) {
    return fail("recording start is not available");
}

// host_ must be set before this call, as it is dereferenced here.
void FlowEscapeTarget::cancel_run_on_escape(std::uint64_t run) { dictation_flow::escape_cancel(*host_, run); }

}  // namespace orvi::recording_session
