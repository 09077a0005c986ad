// The request of one transcription run: made where a run is asked for (a stopped recording, a
// dictation of the history taken up again, a retry of the run's state) and read by field by the
// run. JSON only at the edge: `run_request_from_json` reads a state or command, and
// `run_request_to_json` writes the same members back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/run_names.hpp"

namespace orvi::dictation_flow {

struct RunRequest {
    std::string dictation_id = {};      // empty: none
    std::optional<SlotName> slot = {};  // none: "transcription"
    std::optional<std::string> recipe_id = {};
    std::optional<std::string> recipe_name = {};
    std::optional<std::string> language = {};   // none or "auto": the settings' language
    std::optional<std::int64_t> audio_ms = {};  // the raw duration
    std::optional<std::string> target_app = {};
    std::optional<bool> target_found = {};       // none: a target was found
    std::optional<std::string> style_note = {};  // none: the settings' prompt
    bool resume = false;                         // the stored job goes on
    bool cloud_only = false;                     // the cloud alone; its result is offered

    // Fills the members this request leaves open from `other` (the request of the stop).
    void fill_from(const RunRequest& other);
    bool operator==(const RunRequest&) const = default;
};

// The members "dictationId", "slot", "recipeId", "language", "audioMs", "targetApp" and
// "targetFound" (null when none), "recipeName" and "styleNote" when set, "resume" and
// "cloudOnly" when true.
Json run_request_to_json(const RunRequest& request);
// Reads the members of `run_request_to_json`; a member of another type is none (a flag false).
RunRequest run_request_from_json(const Json& document);

// audioMs as the JSON the service memory and the race limits read: null when none.
Json audio_ms_json(const RunRequest& request);

}  // namespace orvi::dictation_flow
