// The family registry: the built-in families in their fixed order, then families added at run
// time. Families join the built-in table as they are built; lookup is by exact name.
// Families added at run time are registered before the first load, on one thread: lookups take
// no lock, like every other interface call.
#include "model.hpp"
#include "canary/canary.hpp"
#include "canary_qwen/canary_qwen.hpp"
#include "cohere/cohere.hpp"
#include "funasr_nano/funasr_nano.hpp"
#include "gigaam/gigaam.hpp"
#include "granite/granite.hpp"
#include "granite_nar/granite_nar.hpp"
#include "medasr/medasr.hpp"
#include "moonshine/moonshine.hpp"
#include "moonshine_streaming/moonshine_streaming.hpp"
#include "parakeet/parakeet.hpp"
#include "qwen3_asr/qwen3_asr.hpp"
#include "sensevoice/sensevoice.hpp"
#include "voxtral/voxtral.hpp"
#include "voxtral_realtime/voxtral_realtime.hpp"

#include <cstring>

namespace transcribe::whisper {
const FamilyDescriptor & descriptor();
}

namespace transcribe {
namespace {

// Built-in families in registry order (parakeet, cohere_asr, canary, qwen3_asr, voxtral,
// voxtral_realtime, canary_qwen, whisper, moonshine, moonshine_streaming, sensevoice,
// funasr_nano, gigaam, granite_speech, granite_speech_nar, medasr); each family adds its
// descriptor here when it lands.
const FamilyDescriptor * const kBuiltin[] = {&parakeet::descriptor(),    &cohere::descriptor(),
                                             &canary::descriptor(),      &qwen3_asr::descriptor(),
                                             &voxtral::descriptor(),     &voxtral_realtime::descriptor(),
                                             &canary_qwen::descriptor(), &whisper::descriptor(),
                                             &moonshine::descriptor(),   &moonshine_streaming::descriptor(),
                                             &sensevoice::descriptor(),  &funasr_nano::descriptor(),
                                             &gigaam::descriptor(),      &granite::descriptor(),
                                             &granite_nar::descriptor(), &medasr::descriptor()};

std::vector<const FamilyDescriptor *> & added() {
    static std::vector<const FamilyDescriptor *> list;
    return list;
}

bool same_name(const FamilyDescriptor * d, const char * name) {
    return d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0;
}

}  // namespace

std::vector<const FamilyDescriptor *> registered_families() {
    std::vector<const FamilyDescriptor *> out;
    for (const FamilyDescriptor * d : kBuiltin)
        if (d != nullptr) out.push_back(d);
    out.insert(out.end(), added().begin(), added().end());
    return out;
}

const FamilyDescriptor * find_family(const char * architecture) {
    if (architecture == nullptr) return nullptr;
    for (const FamilyDescriptor * d : registered_families())
        if (same_name(d, architecture)) return d;
    return nullptr;
}

bool register_family(const FamilyDescriptor * family) {
    if (family == nullptr || family->name == nullptr || *family->name == '\0') return false;
    if (find_family(family->name) != nullptr) return false;
    added().push_back(family);
    return true;
}

bool unregister_family(const FamilyDescriptor * family) {
    auto & list = added();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == family) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace transcribe
