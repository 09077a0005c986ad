// The family kit; see family_kit.hpp.
#include "blocks/family_kit.hpp"

namespace transcribe {

FamilyDescriptor make_descriptor(const char * name, LoadFn load, InitContextFn init, RunFn run, RunBatchFn run_batch) {
    FamilyDescriptor f;
    f.name = name;
    f.load = load;
    f.init_context = init;
    f.run = run;
    f.run_batch = run_batch;
    return f;
}

transcribe_status compute_stage(ggml_status status) {
    switch (status) {
        case GGML_STATUS_SUCCESS: return TRANSCRIBE_OK;
        case GGML_STATUS_ALLOC_FAILED: return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        default: return TRANSCRIBE_ERR_BACKEND;
    }
}

}  // namespace transcribe
