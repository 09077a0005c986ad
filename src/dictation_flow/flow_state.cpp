#include "dictation_flow/flow_state.hpp"

namespace orvi::dictation_flow {

Json initial_state_document() {
    Json doc = Json::object();
    doc["revision"] = 0;
    doc["phase"] = "ready";
    doc["paused"] = false;
    doc["slot"] = "transcription";
    doc["language"] = "auto";
    doc["elapsedMs"] = 0;
    for (const char* key : {"text", "textOriginal", "dictationTitle", "error", "errorShort", "notice", "stage"}) {
        doc[key] = "";
    }
    doc["progress"] = 0;
    doc["dictation"] = nullptr;
    return doc;
}

}  // namespace orvi::dictation_flow
