// A connection prewarm that failed while the user speaks: the service failure is remembered,
// and a run that still records with a local model and nothing preparing it starts loading that
// model and shows "offline". The state is published in every case.
#pragma once

#include "base/result.hpp"
#include "dictation_flow/detail/recording_flow.hpp"
#include "transport/transport.hpp"

namespace orvi::dictation_flow {

Status apply_prewarm_failure(FlowHost& host, RecordingFlowServices& services, const transport::TranscribeError& error);

}  // namespace orvi::dictation_flow
