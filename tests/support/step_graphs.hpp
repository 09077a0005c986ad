// A scope in which the single runs of Whisper, Canary and Cohere decode through the step graphs
// it names; the backend's own choice again when it goes.
#pragma once

#include "blocks/encdec_batch.hpp"

namespace orvi::testing {

class StepGraphsScope {
public:
    explicit StepGraphsScope(transcribe::encdec::StepGraphs choice) {
        transcribe::encdec::set_step_graphs_for_tests(choice);
    }
    ~StepGraphsScope() { transcribe::encdec::set_step_graphs_for_tests(transcribe::encdec::StepGraphs::kChosen); }
    StepGraphsScope(const StepGraphsScope&) = delete;
    StepGraphsScope& operator=(const StepGraphsScope&) = delete;
};

}  // namespace orvi::testing
