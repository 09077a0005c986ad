// The insertion target and the field observer as the insertion sees it.
//
// `TargetIdentity` describes the window a dictation goes to. `FieldObserver` is the post-read
// observer's side of an insertion: it captures the focused field at the end of a recording,
// prepares the field before the keys go out, runs the dispatch on its own thread, and answers
// whether the text has appeared. Every call answers within its deadline; its failure texts are
// the observer's codes ("field_probe_timeout", "Post-read observer is unavailable.", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "insertion/detail/desktop.hpp"
#include "insertion/detail/text_prepare.hpp"

namespace orvi::insertion {

struct TargetIdentity {
    std::optional<std::uint64_t> field_capture;
    std::optional<std::string> process_name;
    std::optional<std::uint32_t> process_id;
    NativeWindow window = 0;
    bool has_caret = false;
};

struct DictationReference {
    std::string dictation_id;
};

enum class ObserveVerdict : std::uint8_t { Found = 0, Unchanged = 1, NotFound = 2 };

struct PrepareInsertRequest {
    std::optional<std::uint64_t> field_capture;
    std::optional<DictationReference> dictation;
    NativeWindow window = 0;
    bool probe_context = false;
    bool replacement = false;
};

struct RunInsertRequest {
    std::uint64_t prepared_id = 0;
    std::string text;
    bool content_check = false;
    std::uint8_t language = 255;
    // Sends `text` (the observer may have fitted it to the field) and answers its error.
    std::function<Status(const std::string& text)> action;
    // The pending context preparation: given the prepared field's identity and the instant the
    // observer's step began, the validated text around the caret, or the outcome word.
    std::function<Result<InsertionTextContext>(const std::optional<std::vector<std::int32_t>>& identity, MonoTime began)>
        context;
};

class FieldObserver {
public:
    virtual ~FieldObserver() = default;
    virtual void conclude_watch() = 0;
    virtual Result<std::uint64_t> capture_field(NativeWindow window) = 0;
    // A prepared-insert id, or nothing when the field cannot be inspected.
    virtual Result<std::optional<std::uint64_t>> prepare_insert(const PrepareInsertRequest& request) = 0;
    // The text that was sent.
    virtual Result<std::string> run_insert(RunInsertRequest request) = 0;
    virtual Result<ObserveVerdict> observe_insert(std::uint64_t prepared_id, const std::string& text,
                                                  const std::optional<DictationReference>& dictation) = 0;
    virtual void discard_prepared(std::uint64_t prepared_id) = 0;
};

inline constexpr const char* kObserverNotInitialized = "Post-read observer has not been initialized.";
// The answer when the insertion owner changed between the target check and the input.
inline constexpr const char* kOwnerChangedText = "Insertion owner changed before input dispatch.";
// The answer of what needs the insertion service while it is not set up.
inline constexpr const char* kNoInsertionText = "Text insertion is unavailable.";

}  // namespace orvi::insertion
