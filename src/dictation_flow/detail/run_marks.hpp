// Small operations of a run: the dictionary terms sent to the recognisers as vocabulary, two
// marks written into a run's state, the run's origin, whether the pill is enabled, and the
// comparison form that decides whether two texts differ in substance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "dictation_flow/detail/publish.hpp"
#include "dictionary/dictionary.hpp"

namespace orvi::dictation_flow {

inline constexpr std::size_t kVocabularyTermLimit = 50;
inline constexpr std::size_t kVocabularyTermChars = 120;

struct RecognitionVocabulary {
    std::vector<std::string> terms;
    std::size_t omitted = 0;
};

// Eligible terms in input order; beyond 50, the 50 best by recency, use and origin.
RecognitionVocabulary build_recognition_vocabulary(const std::vector<dictionary::DictTermEntry>& terms,
                                                   std::int64_t now_ms);

// Found (current or parked) and written, false for a run the flow no longer knows, or the lock text.
Result<bool> set_vocabulary_omitted(FlowHost& host, std::uint64_t run, std::uint64_t omitted);
Result<bool> mark_local_fallback(FlowHost& host, std::uint64_t run);

// The origin of the run (current or parked), the unknown origin "cancelled" for an unknown run,
// or the lock text.
Result<RunOrigin> run_origin(State& flow, std::uint64_t run);

// The appearance's "enabled" when it is a boolean; true otherwise.
bool pill_appearance_enabled(const Result<Json>& appearance);

// Split on white space, joined by single blanks, trailing ".", "!", "?" and "…" removed.
std::string collapsed_text(std::string_view text);
// The collapsed text in lower case.
std::string comparison_form(std::string_view text);

}  // namespace orvi::dictation_flow
