// The tiny models of the families' own tests, each with its default spec.
#include "families.hpp"

#include "engine_canary/tiny_model.hpp"
#include "engine_canary_qwen/tiny_canary_qwen.hpp"
#include "engine_cohere/tiny_cohere.hpp"
#include "engine_funasr_nano/tiny_funasr_nano.hpp"
#include "engine_gigaam/tiny_gigaam.hpp"
#include "engine_granite/tiny_granite.hpp"
#include "engine_granite_nar/tiny_granite_nar.hpp"
#include "engine_medasr/tiny_medasr.hpp"
#include "engine_moonshine/tiny_moonshine.hpp"
#include "engine_moonshine_streaming/tiny_moonshine_streaming.hpp"
#include "engine_parakeet/tiny_model.hpp"
#include "engine_qwen3/tiny_qwen3.hpp"
#include "engine_sensevoice/tiny_sensevoice.hpp"
#include "engine_voxtral/tiny_voxtral.hpp"
#include "engine_voxtral_realtime/tiny_voxtral_realtime.hpp"
#include "engine_whisper/tiny_model.hpp"

namespace families_test {

namespace {

namespace t = orvi::testing;
using B = gguf_writer::GgufBuilder;

// Turns a builder that wants a spec into the one-argument function a Family stores. Spec is
// deduced from the pointer's second parameter, so the table below names the builder and nothing
// else. The default spec is made inside the lambda, so one build leaves nothing behind for the
// next.
template <class Spec>
std::function<void(B&)> with_default(void (*build)(B&, const Spec&)) {
    return [build](B& b) { build(b, Spec{}); };
}

// Chosen for builders with a third, output parameter. A function pointer carries no default
// arguments, so the null must be passed here even where the builder declares one.
template <class Spec, class Shapes>
std::function<void(B&)> with_default(void (*build)(B&, const Spec&, Shapes*)) {
    return [build](B& b) { build(b, Spec{}, nullptr); };
}

}  // namespace

const std::vector<Family>& all_families() {
    // Built on the first call and kept to the program's end, so tests may hold references to its
    // entries. Names are compared as text: the load tests look for log lines starting with them,
    // and the thread test singles out "parakeet" and "gigaam". The first entry also serves as the
    // sample family of the tokenizer test. Whisper's helper takes a Geometry and gets its own
    // lambda.
    static const std::vector<Family> families = {
        {"canary", with_default(&canary_test::build_tiny), Frontend::LogMel, 8000},
        {"canary_qwen", with_default(&t::canary_qwen::build_tiny), Frontend::LogMel, 8000},
        {"cohere", with_default(&t::cohere::build_tiny), Frontend::LogMel, 8000},
        {"funasr_nano", with_default(&t::funasr_nano::build_tiny), Frontend::Fbank, 8000},
        {"gigaam", with_default(&t::gigaam::build_tiny), Frontend::LogMel, 8000},
        {"granite", with_default(&t::granite::build_tiny), Frontend::LogMel, 8000},
        {"granite_nar", with_default(&t::granite_nar::build_tiny), Frontend::LogMel, 8000},
        {"medasr", with_default(&t::medasr::build_tiny), Frontend::LogMel, 8000},
        {"moonshine", with_default(&t::moonshine::build_tiny), Frontend::None, 8000},
        {"moonshine_streaming", with_default(&t::moonshine_streaming::build_tiny), Frontend::None, 6400},
        {"parakeet", with_default(&parakeet_test::build_tiny), Frontend::LogMel, 8000},
        {"qwen3_asr", with_default(&t::qwen3::build_tiny), Frontend::LogMel, 8000},
        {"sensevoice", with_default(&t::sensevoice::build_tiny), Frontend::Fbank, 8000},
        {"voxtral", with_default(&t::voxtral::build_tiny), Frontend::LogMel, 8000},
        {"voxtral_realtime", with_default(&t::voxtral_realtime::build_tiny), Frontend::LogMel, 8000},
        {"whisper", [](B& b) { whisper_test::fill_gguf(b, whisper_test::Geometry{}); }, Frontend::LogMel, 16000},
    };
    return families;
}

}  // namespace families_test
