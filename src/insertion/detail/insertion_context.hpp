// The insertion context: the text around the insertion point of the target field, captured
// before the text goes out so that the insertion can fit the text to it, and validated right
// before the keys so that nothing changed in between.
//
// One worker thread, `orvi-insertion-context`, owns its accessibility client; other threads send
// it requests and wait on reply slots of their own with deadlines. At most one request is in
// flight (a second one answers "busy" and is dropped); the worker keeps two contexts:
//   slot A: captured ahead under its requester's key (Capture), taken by TakeContext
//   slot B: handed out under a generation number (TakeContext), validated once (Validate)
// and forgets each 120 s after it was captured. Worker states:
//   not started --ensure--> running --Shutdown or channel closed--> stopped
//   a failed start is kept for the process lifetime ("not_ready").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/managed_state.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "insertion/detail/desktop.hpp"
#include "insertion/detail/field_probes.hpp"
#include "insertion/detail/text_prepare.hpp"
#include "platform/platform.hpp"

namespace orvi::insertion {

inline constexpr std::size_t kContextChars = 256;
inline constexpr std::size_t kContextReadLimitUtf16 = 513;
inline constexpr auto kContextLifetime = std::chrono::seconds(120);

struct InsertionContext {
    std::vector<std::int32_t> identity;
    InsertionTextContext text;
    MonoTime captured_at{};
    Accessible element;
    TextSpan selection;
    NativeWindow window = 0;
};

bool same_text_context(const InsertionTextContext& a, const InsertionTextContext& b);

Result<InsertionTextContext> read_text_context(Accessibility& access, const Accessible& element, TextSpan selection);
Result<InsertionContext> capture_insertion_context(Accessibility& access, const Desktop& desktop, NativeWindow window);
Result<InsertionTextContext> validate_insertion_context(Accessibility& access, const Desktop& desktop,
                                                        const InsertionContext& context,
                                                        const std::vector<std::int32_t>& expected, MonoTime deadline);

class InsertionContextWorker {
public:
    using Generation = Result<std::uint64_t>;
    using Validation = Result<InsertionTextContext>;
    struct GenerationReply;
    struct ValidationReply;

    InsertionContextWorker(platform::AccessibilityFactory open, const Desktop& desktop);
    ~InsertionContextWorker();
    InsertionContextWorker(const InsertionContextWorker&) = delete;
    InsertionContextWorker& operator=(const InsertionContextWorker&) = delete;

    // The first call starts the thread; later ones answer the start's result.
    Status ensure();
    // Submissions answer nothing on success, else "not_ready", "stopped", "busy" or "unavailable".
    Status capture(NativeWindow window, std::uint64_t key);
    Result<std::shared_ptr<GenerationReply>> take_context(NativeWindow window, std::optional<std::uint64_t> key);
    Result<std::shared_ptr<ValidationReply>> validate(std::uint64_t generation, std::vector<std::int32_t> identity,
                                                      MonoTime deadline);
    // The exit path: sets the stopped flag and sends Shutdown when the worker started.
    void stop();
    // Running, not stopped, and holding its accessibility client: requests can be answered now.
    bool serving() const;

    // The answer, or nothing when none came by `deadline`.
    static std::optional<Generation> wait(GenerationReply& reply, MonoTime deadline);
    static std::optional<Validation> wait(ValidationReply& reply, MonoTime deadline);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

class InsertionService;

// Set-up: the process's worker, started once and kept in `state`; its start error otherwise.
Status ensure_insertion_context_worker(ManagedState& state, InsertionService& service,
                                       platform::AccessibilityFactory open);
std::shared_ptr<InsertionContextWorker> insertion_context_worker(const ManagedState& state);
// Exit path: the stopped flag, then Shutdown when the worker started.
void stop_insertion_context_worker(const ManagedState& state);

// Asks the worker for the target's context (`TakeContext`, with the field capture as the key) and
// answers the preparation the observer runs: it waits for the context until 100 ms after its step
// began, validates it with the field's identity and a deadline 100 ms after that start. The
// refusal word when the worker does not take the request.
Result<std::function<Result<InsertionTextContext>(const std::optional<std::vector<std::int32_t>>&, MonoTime)>>
take_insertion_context(const std::shared_ptr<InsertionContextWorker>& worker, NativeWindow window,
                       std::optional<std::uint64_t> key);
void log_insertion_context(std::string_view word);

}  // namespace orvi::insertion
