/*
 * Carries one text action from its job record to the text shown to the user: it loads the
 * dictation, picks prompt and source, produces an answer when none is stored, saves the result
 * and, where wanted, replaces text already delivered. run_text_action walks a TextActionJob
 * through these steps in a fixed order, because each step reads members the step before it has
 * filled. Errors travel as short codes in the Result, and an outcome of false means that the save
 * step ran but applied nothing. The flow state is shared with other tasks, so the job's right to
 * continue is tested again before the model call, at each new preview text and before saving. The
 * timing record is filled along the way and can be read while the job still runs.
 */
#include "text_actions/detail/driver.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/ignore_result.hpp"
#include "base/unicode.hpp"
#include "dictation_flow/dictation_flow.hpp"
#include "runtime/oneshot.hpp"
#include "text_action_prompt/text_action_prompt.hpp"
#include "text_action_spellings/spellings.hpp"
#include "text_action_transport/text_action_transport.hpp"
#include "text_actions/detail/apply.hpp"
#include "transport/transport.hpp"

namespace orvi::text_actions {
namespace {

namespace tat = text_action_transport;
using dictation_flow::json_u64;

// Null means an absent key or a value that is no object; a key holding JSON null still gives a
// pointer. The pointer leads into the object itself, so it must not be used after that object is
// changed or destroyed.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
const std::string* text_of(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A negative difference is cut to 0, because the cast to an unsigned type would otherwise turn it
// into a huge duration.
std::uint64_t since(const MonotonicClock* clock, MonoTime start) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// The clock is read before update runs, so time spent inside update does not count towards the
// mark.
void mark_at(TextActionTiming& timing, std::optional<std::uint64_t> TextActionTiming::Fields::*field,
             const MonotonicClock* clock) {
    const std::uint64_t at = since(clock, timing.start);
    timing.update([&](TextActionTiming::Fields& f) { f.*field = at; });
}

std::string print(std::optional<std::uint64_t> value) { return value ? std::to_string(*value) : "-"; }
// The transport marks count from the start of the request, while the log line counts from the
// start of the job. With request=120 and a headers mark of 80 the line says 200; if either one is
// absent it says "-".
std::string print_from(std::optional<std::uint64_t> request, std::optional<std::uint64_t> value) {
    return request && value ? std::to_string(*request + *value) : "-";
}

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Every run of two or more white-space characters as one space, then trimmed.
std::string collapse_runs(std::string_view text) {
    // Works on decoded characters but copies the original bytes by offset and length, so
    // multi-byte characters come through unchanged. A single white-space character keeps its kind:
    // two spaces in "a  b" become one, while a lone tab between two words stays a tab.
    std::string out;
    const auto scalars = text_action_prompt::decode_scalars(text);
    for (std::size_t i = 0; i < scalars.size();) {
        if (is_white(scalars[i].value)) {
            std::size_t j = i;
            while (j < scalars.size() && is_white(scalars[j].value)) ++j;
            if (j - i >= 2) {
                out += ' ';
            } else {
                out.append(text.substr(scalars[i].offset, scalars[i].length));
            }
            i = j;
            continue;
        }
        out.append(text.substr(scalars[i].offset, scalars[i].length));
        ++i;
    }
    return unicode::trim_white_space(out);
}

// Digits and the underscore count as part of a word, so a filler is only found when none of these
// touches it.
bool is_word_char(char32_t c) { return c == '_' || u_isalnum(static_cast<UChar32>(c)) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// Removes the German filler words (whole words, any case) with the white space after them.
std::string remove_fillers(std::string_view text) {
    // The entries must be lower case, since each word is lowered before the comparison. Whole runs
    // are compared, so "halten" survives although it begins with "halt".
    static const char* const kFillers[] = {"ähm", "äh", "halt", "quasi", "irgendwie", "sozusagen"};
    const auto scalars = text_action_prompt::decode_scalars(text);
    std::string out;
    std::size_t i = 0;
    while (i < scalars.size()) {
        if (!is_word_char(scalars[i].value)) {
            out.append(text.substr(scalars[i].offset, scalars[i].length));
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < scalars.size() && is_word_char(scalars[j].value)) ++j;
        // The slice runs from the first character's offset to the end of the last one, in bytes.
        // The inner loop has moved j at least one past i, so j - 1 is a valid index.
        const std::string_view word = text.substr(scalars[i].offset, scalars[j - 1].offset + scalars[j - 1].length - scalars[i].offset);
        const std::string lower = unicode::to_lower(word);
        bool filler = false;
        for (const char* f : kFillers) filler = filler || lower == f;
        // Swallowing the white space behind the filler keeps a single gap: "Das ist halt gut"
        // becomes "Das ist gut". Punctuation is not swallowed, so "Ähm, ja" becomes ", ja".
        if (filler) {
            while (j < scalars.size() && is_white(scalars[j].value)) ++j;
        } else {
            out.append(word);
        }
        i = j;
    }
    return out;
}

// Sentences: a new one starts at the first non-space character after ".", "!" or "?".
std::vector<std::string> sentences_of(std::string_view text) {
    std::vector<std::string> out;
    const auto scalars = text_action_prompt::decode_scalars(text);
    std::string current;
    bool after_mark = false;
    for (const auto& c : scalars) {
        const bool mark = c.value == '.' || c.value == '!' || c.value == '?';
        // Further marks and white space stay with the sentence they follow, so joining the pieces
        // gives the input back byte for byte. "Hi.. Du? ok" yields "Hi.. ", "Du? " and "ok". No
        // space is required for a split: "3.5" yields "3." and "5".
        if (after_mark && !mark && !is_white(c.value)) {
            out.push_back(std::move(current));
            current.clear();
            after_mark = false;
        }
        current.append(text.substr(c.offset, c.length));
        if (mark) after_mark = true;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

const std::string kShutDown = runtime::kShutDownText;

}  // namespace

// Builds one line of key=value pairs in a fixed order, with "-" for a phase the job never reached.
// The marks auth to stream_end are shifted by the request mark, so all times in the line share the
// job's start as their zero point. A mock run sets no request mark and shows "-" for them.
std::string text_action_phase_line(const TextActionTiming::Fields& f) {
    std::string line = "kind=" + f.kind;
    line += " loaded=" + print(f.loaded);
    line += " prepared=" + print(f.prepared);
    line += " request=" + print(f.request);
    line += " auth=" + print_from(f.request, f.auth);
    line += " headers=" + print_from(f.request, f.headers);
    line += " first_text=" + print_from(f.request, f.first_text);
    line += " last_text=" + print_from(f.request, f.last_text);
    line += " stream_end=" + print_from(f.request, f.stream_end);
    line += " saved=" + print(f.saved);
    line += " replaced=" + print(f.replaced);
    line += " source_chars=" + std::to_string(f.source_chars);
    line += " result_chars=" + std::to_string(f.result_chars);
    line += " spellings=" + std::to_string(f.spellings);
    line += " configuration=" + (f.configuration ? *f.configuration : std::string("-"));
    return line;
}

// The question both the runner and the driver ask before going on. It takes the flow lock itself,
// so a caller must not already hold it, and a lock that cannot be taken counts as "not current",
// which stops the job.
bool text_action_job_is_current(dictation_flow::State& flow, const Json& job) {
    const std::string* id = text_of(job, "dictationId");
    const auto owner_run = json_u64(member(job, "ownerRun"));
    const auto generation = json_u64(member(job, "actionGeneration"));
    auto guard = dictation_flow::lock_flow(flow);
    if (!guard) return false;
    return dictation_flow::delivery_owner_is_current(**guard, id ? *id : std::string(), owner_run, generation);
}

// The whole name is checked before anything is sent. Letters and digits of any script pass,
// besides the four listed signs; the loop never runs for an empty name, which is why that case has
// its own test below. The event goes out without content, as JSON null.
Status emit_event(dictation_flow::FlowHost& host, std::string_view name) {
    for (const auto& c : text_action_prompt::decode_scalars(name)) {
        const auto v = static_cast<UChar32>(c.value);
        const bool allowed = c.value == '-' || c.value == '/' || c.value == ':' || c.value == '_' ||
                             (c.value != 0xFFFD && (u_isalpha(v) || u_isdigit(v)));
        if (!allowed) return fail("illegal event name");
    }
    if (name.empty()) return fail("illegal event name");
    return host.emit_json_event(name, OrderedJson());
}

DictionaryRefreshGuard::~DictionaryRefreshGuard() {
    // Runs on every way out of the scope that owns the guard, early error returns included, so
    // both events are sent whether or not the rest of that scope succeeded. With a null host
    // nothing is sent.
    if (host_ == nullptr) return;
    ignore_result(emit_event(*host_, "dictionary-changed"), "a window that is gone misses the event");
    ignore_result(emit_event(*host_, "dictionary-work-ready"), "a window that is gone misses the event");
}

// Brings a detail read from the database up to the state held in memory, in two steps: the unsaved
// text first, then action results that live only in the edit state. The two maps have separate
// locks, and the block releases the first before the second is taken.
Status overlay_live_action_state(dictation_edits::State& edits, database::DictationDetail& detail) {
    const std::string& id = detail.dictation.id;
    {
        ORVI_TRY(auto pending, edits.pending.lock());
        auto edit = pending->find(id);
        // An unsaved text equal to the stored one changes nothing. When it differs, the selected
        // run's applied mark no longer describes the text and is cleared; the other runs keep
        // theirs.
        if (edit != pending->end() && edit->second.text != detail.dictation.text) {
            for (auto& run : detail.runs) {
                if (detail.selected_run_id && run.id == *detail.selected_run_id) run.actions.applied.reset();
            }
            detail.dictation.text = edit->second.text;
        }
    }
    ORVI_TRY(auto live, edits.live_actions.lock());
    for (const auto& [key, text] : *live) {
        // A live result is only taken over when it was made for the revision just loaded. With a
        // live entry for revision 4 and a detail at revision 5 the entry is skipped, because its
        // source text may be outdated.
        if (key.dictation_id != id || static_cast<std::int64_t>(key.base_revision) != detail.work_revision) continue;
        for (auto& run : detail.runs) {
            if (run.id != key.run_id) continue;
            run.actions.results[key.action_id] = text;
            run.actions.prompts[key.action_id] = key.prompt.value_or(std::string());
            run.actions.base_revision = detail.work_revision;
        }
    }
    return {};
}

std::optional<std::string> resolve_action_prompt(const Json* job_prompt, const Json& settings,
                                                 const std::optional<std::string>& action_id) {
    // A string in the job wins even when it is empty, and the settings are then not consulted.
    if (job_prompt && job_prompt->is_string()) return job_prompt->get<std::string>();
    const Json* actions = member(settings, "textActions");
    if (!actions || !actions->is_array()) return std::nullopt;
    for (const Json& entry : *actions) {
        if (!entry.is_object()) continue;
        const Json* id = member(entry, "id");
        // An entry with an id matches only a string equal to the wanted action; an entry without
        // one matches only when no action was asked for. The first match decides: if it has no
        // string prompt the answer is nothing, even if a later entry has the same id.
        const bool matches = id ? (action_id && id->is_string() && id->get_ref<const std::string&>() == *action_id) : !action_id;
        if (!matches) continue;
        const std::string* prompt = text_of(entry, "prompt");
        return prompt ? std::optional<std::string>(*prompt) : std::nullopt;
    }
    return std::nullopt;
}

std::string mock_text_action_result(std::string_view action_id, std::string_view text) {
    if (action_id == "shorten") {
        // Keeps the first half of the sentences, rounded up: 5 sentences give (5 + 1) / 2 = 3, and
        // 2 give 1. A text with a single sentence falls through to the plain white-space clean-up
        // at the end.
        auto sentences = sentences_of(text);
        if (sentences.size() >= 2) {
            std::string out;
            for (std::size_t i = 0; i < (sentences.size() + 1) / 2; ++i) out += sentences[i];
            return unicode::trim_white_space(out);
        }
    }
    if (action_id == "improve") return collapse_runs(remove_fillers(text));
    return collapse_runs(text);
}

namespace {

// The stream preview of a job: the entry's stream and its revision moved on, then the event.
std::function<Status(const std::string&)> preview_for(dictation_flow::FlowHost* flow_host, std::string dictation_id,
                                                      std::optional<std::uint64_t> owner_run,
                                                      std::optional<std::uint64_t> generation) {
    // Captures copies and the flow host pointer, not the job, so only the host has to outlive the
    // callback. A cancelled error tells the transport that the job is no longer the current one.
    return [flow_host, dictation_id, owner_run, generation](const std::string& text) -> Status {
        std::optional<std::uint64_t> sequence;
        {
            ORVI_TRY(auto guard, dictation_flow::lock_flow(flow_host->flow_state()));
            if (!dictation_flow::delivery_owner_is_current(*guard, dictation_id, owner_run, generation))
                return fail(tat::kCancelled);
            auto entry = guard->delivery_owners.find(dictation_id);
            if (entry == guard->delivery_owners.end()) return fail(tat::kCancelled);
            Json& record = entry->second;
            const Json* stream = member(record, "stream");
            // An unchanged text uses up no sequence number and sends no event, so each number
            // stands for a real change of the entry's stream.
            if (stream && stream->is_string() && stream->get_ref<const std::string&>() == text) return {};
            const auto previous = json_u64(member(record, "streamRevision"));
            // Numbering goes on from the entry, not from this callback, and starts at 1 for an
            // entry without a revision. Reading and writing it under one lock keeps two previews
            // from getting the same number; as the event is sent after the lock is released, the
            // number is what carries the order.
            sequence = previous ? *previous + 1 : 1;
            record["stream"] = text;
            record["streamRevision"] = *sequence;
        }
        // Emitted once the flow lock is released.
        OrderedJson payload{{"id", dictation_id},
                            {"run", owner_run ? OrderedJson(*owner_run) : OrderedJson()},
                            {"generation", generation ? OrderedJson(*generation) : OrderedJson()},
                            {"sequence", *sequence},
                            {"text", text}};
        return flow_host->emit_json_event(kPreviewEvent, payload);
    };
}

using SnapshotRead = Result<database::ActionDictionarySnapshot>;

// One job from its entry to its report; each step leaves its findings for the next.
class TextActionJob {
public:
    // clock_ and flow_ are taken from the host_ member, because the host parameter has been moved
    // from by then. Members are initialised in the order of their declaration, so host_ has to
    // stay declared ahead of both.
    TextActionJob(TextActionHost host, Json job, std::shared_ptr<TextActionTiming> timing, runtime::CancelToken cancel)
        : host_(std::move(host)),
          job_(std::move(job)),
          timing_(std::move(timing)),
          cancel_(std::move(cancel)),
          clock_(host_.clock),
          flow_(host_.flow->flow_state()) {}

    // The job's entry and its account, then what the job names.
    Status read_job();
    // Settings and the dictation, its unsaved state overlaid, and its selected run.
    runtime::Task<Status> load();
    // Prompt and source; true when a model call is needed (neither an undo nor a stored result).
    bool choose_source();
    // The dictionary, the prompt, the model and the check of its answer.
    runtime::Task<Status> generate();
    // Still wanted? Then the result saved; true when it was applied.
    runtime::Task<Result<bool>> apply();
    // The delivered text replaced when the pill still shows the dictation, then the report.
    runtime::Task<Result<bool>> replace_and_report();

private:
    // The dictionary snapshot, read beside the route and its credentials.
    runtime::OneshotReceiver<SnapshotRead> read_dictionary();
    runtime::Task<Status> resolve_route();
    // Spellings, style note and the system message.
    Result<std::string> system_message(const database::ActionDictionarySnapshot& terms);
    runtime::Task<Result<std::string>> call_model(const std::string& system);

    TextActionHost host_;
    Json job_;
    std::shared_ptr<TextActionTiming> timing_;
    runtime::CancelToken cancel_;
    const MonotonicClock* clock_;
    dictation_flow::State& flow_;

    std::string dictation_id_;
    std::optional<std::string> action_id_;
    std::optional<std::uint64_t> owner_run_;
    std::optional<std::uint64_t> generation_;
    Json settings_;
    database::DictationDetail detail_;
    // Points into detail_.runs. Once load has set it, detail_ must not be reassigned and its runs
    // must not grow or be reordered.
    const database::DictationRun* run_ = nullptr;
    std::optional<std::string> prompt_;
    std::string source_text_;
    // The revision the loaded text had, handed to the save step as the expected one.
    std::uint64_t base_revision_ = 0;

    bool mock_ = false;
    tat::TransportMarks marks_;
    std::optional<tat::TextActionRoute> route_;
    tat::RouteSecret secret_;
    tat::ChatCredentials credentials_;
    std::optional<std::string> style_note_;
    std::size_t dropped_ = 0;
    // Stays empty for an undo and for a stored result; the save step then gets no generated text.
    std::optional<std::string> answer_;
    std::string applied_text_;
};

Status TextActionJob::read_job() {
    // The entry is looked up before a missing id is reported, so a job without an id usually ends
    // as cancelled: its lookup uses the empty key. An entry without a numeric accountEpoch counts
    // as gone too, and one that holds just a notice is of that kind.
    const std::string* job_id = text_of(job_, "dictationId");
    {
        ORVI_TRY(auto guard, dictation_flow::lock_flow(flow_));
        auto entry = guard->delivery_owners.find(job_id ? *job_id : std::string());
        if (entry == guard->delivery_owners.end() || !json_u64(member(entry->second, "accountEpoch"))) {
            return fail(tat::kCancelled);
        }
    }
    if (!job_id) return fail("Missing dictation");
    dictation_id_ = *job_id;
    const std::string* kind = text_of(job_, "kind");
    // An undo leaves action_id_ empty even if the job names an action. That empty value is what
    // later steers the job past the model and makes the save step work without an action.
    if (!(kind && *kind == "undoAction")) {
        if (const std::string* id = text_of(job_, "actionId")) action_id_ = *id;
    }
    owner_run_ = json_u64(member(job_, "ownerRun"));
    generation_ = json_u64(member(job_, "actionGeneration"));
    return {};
}

runtime::Task<Status> TextActionJob::load() {
    ORVI_CO_TRY(settings_, host_.flow->load_settings());
    // The closure owns copies of the database handle and the id, because it runs on another thread
    // and must not reach into the job.
    auto load = [database = host_.database, dictation_id = dictation_id_] {
        return database::load_dictation_detail_lean(*database, dictation_id);
    };
    auto loaded = co_await host_.runtime->spawn_blocking(std::move(load));
    // Cancellation is looked at before the read error, so a stopped job reports cancelled whatever
    // the database said.
    if (cancel_.cancelled()) co_return fail(tat::kCancelled);
    if (!loaded) {
        const std::string& error = loaded.error();
        // Failures of the blocking runtime itself are folded into one database code; errors from
        // the read pass through with their own text.
        if (error == kShutDown || error.rfind("blocking task failed", 0) == 0) co_return fail("database_failed");
        co_return fail(error);
    }
    if (!loaded.value()) co_return fail(std::string(kDictationUnavailableText));
    detail_ = std::move(*loaded.value());
    // Has to come before the run is picked and the source chosen: it may replace the text and the
    // stored results that both depend on.
    ORVI_CO_CHECK(overlay_live_action_state(*host_.edits, detail_));
    mark_at(*timing_, &TextActionTiming::Fields::loaded, clock_);
    for (const auto& candidate : detail_.runs) {
        if (detail_.selected_run_id && candidate.id == *detail_.selected_run_id) run_ = &candidate;
    }
    if (run_ == nullptr) co_return fail("Dictation run unavailable");
    co_return Status{};
}

bool TextActionJob::choose_source() {
    prompt_ = resolve_action_prompt(member(job_, "prompt"), settings_, action_id_);
    // A base text in the run wins over the dictation's current text, so a second action starts
    // from the base and not from the first action's output. An empty base text counts as absent.
    source_text_ = run_->actions.base_text && !run_->actions.base_text->empty() ? *run_->actions.base_text
                                                                                : detail_.dictation.text;
    base_revision_ = detail_.work_revision < 0 ? 0 : static_cast<std::uint64_t>(detail_.work_revision);
    timing_->update([&](TextActionTiming::Fields& f) {
        f.source_chars = unicode::scalar_count(source_text_);
        // A first label: an action is taken as stored until generate overwrites it with
        // "generated", and a job without an action is "original".
        f.kind = action_id_ ? "stored" : "original";
    });
    // The lookup includes the revision and the prompt, so editing either the dictation or the
    // action's prompt leads to a new model call rather than an old answer.
    const bool stored = action_id_ && stored_action_result(run_->actions, detail_.work_revision, *action_id_,
                                                           prompt_.value_or(std::string()));
    return action_id_ && !stored;
}

runtime::OneshotReceiver<SnapshotRead> TextActionJob::read_dictionary() {
    auto [snapshot_tx, snapshot_rx] = runtime::make_oneshot<SnapshotRead>();
    auto sender = std::make_shared<runtime::OneshotSender<SnapshotRead>>(std::move(snapshot_tx));
    runtime::Runtime* rt = host_.runtime;
    auto read = [database = host_.database] { return database::dictionary_snapshot_for_actions(*database); };
    // The coroutine takes what it needs as parameters and captures nothing. Parameters are kept in
    // the coroutine's frame, while captures would live in the lambda object, which is gone when
    // this method returns and the task may still be waiting.
    auto job_task = [](runtime::Runtime* rt, decltype(read) read,
                       std::shared_ptr<runtime::OneshotSender<SnapshotRead>> sender) -> runtime::Task<void> {
        auto snapshot = co_await rt->spawn_blocking(std::move(read));
        ignore_result(sender->send(std::move(snapshot)), "a closed channel means the receiver is gone");
    };
    rt->spawn(job_task(rt, std::move(read), std::move(sender)));
    return std::move(snapshot_rx);
}

runtime::Task<Status> TextActionJob::resolve_route() {
    ORVI_CO_TRY(auto resolved, tat::resolve_text_action_route(settings_, host_.vendor_api_base));
    route_ = std::move(resolved);
    credentials_.account_epoch = host_.account_epoch;
    // A vendor route uses the host's access token, while any other route reads the key stored for
    // its provider. Both fill the same fetch slot, so the code after this need not tell them
    // apart; the provider reader has no use for the bool argument and ignores it.
    if (route_->vendor) {
        credentials_.fetch = host_.access_token;
    } else {
        auto key_reader = host_.provider_key;
        std::string provider = route_->provider_id.value_or(std::string());
        credentials_.fetch = [key_reader, provider](bool) { return key_reader(provider); };
    }
    auto fetched = co_await tat::fetch_route_secret(*route_, credentials_, &marks_, clock_);
    if (cancel_.cancelled()) co_return fail(tat::kCancelled);
    if (!fetched) co_return fail(std::move(fetched).error());
    secret_ = std::move(fetched).value();
    co_return Status{};
}

Result<std::string> TextActionJob::system_message(const database::ActionDictionarySnapshot& terms) {
    const Json* pairs = json::pointer(settings_, "/text/replacePairs");
    // Missing replace pairs are passed as JSON null. The spellings are chosen against the source
    // text, so a different source can bring different terms into the prompt.
    const auto chosen = text_action_spellings::select_prompt_spellings(source_text_, *terms, pairs ? *pairs : Json());
    // Kept for the completion event, which reports how many entries did not make it into the
    // prompt.
    dropped_ = chosen.dropped;
    timing_->update([&](TextActionTiming::Fields& f) { f.spellings = chosen.spellings.size(); });
    const Json* note_value = json::pointer(settings_, "/text/prompt");
    auto note = transport::validate_style_note(
        note_value && note_value->is_string() ? note_value->get_ref<const std::string&>() : "");
    if (note.refusal) return fail("invalid_style_note");
    // Kept as a member because the check of the model's answer needs the same note the prompt was
    // built with.
    style_note_ = std::move(note.note);
    const bool written = detail_.dictation.source == database::DictationSource::Written;
    return text_action_prompt::build_text_action_system_prompt(
        *prompt_, written ? text_action_prompt::SourceGroup::Written : text_action_prompt::SourceGroup::Dictation,
        chosen.spellings, style_note_);
}

runtime::Task<Result<std::string>> TextActionJob::call_model(const std::string& system) {
    tat::ChatCall call;
    call.client = host_.http_client ? host_.http_client() : nullptr;
    call.route = *route_;
    call.body_json = json::compact(tat::chat_request_body(*route_, system, source_text_, dictation_id_, *action_id_));
    call.secret = secret_;
    call.credentials = credentials_;
    // The call writes its marks through this pointer while it runs, so the job object must stay
    // alive until the await below has finished.
    call.marks = &marks_;
    call.clock = clock_;
    call.cancel = cancel_;
    call.vendor_idle_limit_ms = host_.vendor_idle_limit_ms;
    call.own_key_idle_limit_ms = host_.own_key_idle_limit_ms;
    call.mark_warm = [clock = clock_] { tat::mark_text_connection_warm(*clock); };
    call.preview = preview_for(host_.flow, dictation_id_, owner_run_, generation_);
    auto sent = co_await tat::send_chat_request(std::move(call));
    // Copied before success or failure is looked at, so the phase line of a failed call still
    // shows how far it got.
    timing_->update([&](TextActionTiming::Fields& f) {
        f.auth = marks_.auth;
        f.headers = marks_.headers;
        f.first_text = marks_.first_text;
        f.last_text = marks_.last_text;
        f.stream_end = marks_.stream_end;
        f.configuration = marks_.configuration;
    });
    // A cancel that arrived during the call wins over both an answer and an error, so an answer
    // that came too late is dropped here.
    if (cancel_.cancelled()) co_return fail(tat::kCancelled);
    co_return std::move(sent);
}

runtime::Task<Status> TextActionJob::generate() {
    timing_->update([](TextActionTiming::Fields& f) { f.kind = "generated"; });
    // The prompt is known to be present after this line; system_message and the answer check
    // dereference it without testing again.
    if (!prompt_ || text_action_prompt::is_web_blank(*prompt_)) co_return fail(tat::kNotConfigured);
    const Json* mock_flag = json::pointer(settings_, "/lab/mockTranscription");
    mock_ = mock_flag && mock_flag->is_boolean() && mock_flag->get<bool>();
    if (!mock_) mark_at(*timing_, &TextActionTiming::Fields::request, clock_);
    // The transport's own zero point, taken right after the request mark so that the two can be
    // added up in the phase line. It is set for a mock run as well.
    marks_.start = clock_->now();

    // Started before the route is resolved, so the database read and the fetch of credentials
    // overlap. If the route fails, the receiver is dropped and the reader's send simply finds
    // nobody.
    auto snapshot_rx = read_dictionary();
    if (!mock_) {
        auto routed = resolve_route();
        ORVI_CO_CHECK(co_await std::move(routed));
    }
    auto snapshot = co_await snapshot_rx.recv();
    if (cancel_.cancelled()) co_return fail(tat::kCancelled);
    // Two layers can fail: the channel, when the reader went away without sending, and the read
    // itself. Both are reported under the same code.
    if (!snapshot || !snapshot.value()) co_return fail("database_failed");
    const database::ActionDictionarySnapshot terms = std::move(snapshot.value()).value();
    ORVI_CO_TRY(const std::string system, system_message(terms));
    mark_at(*timing_, &TextActionTiming::Fields::prepared, clock_);

    // The waits above may have taken long enough for a newer action to replace this one. Asking
    // here spares a model call whose answer nobody wants.
    if (!text_action_job_is_current(flow_, job_)) co_return fail(tat::kCancelled);
    std::string raw;
    if (mock_) {
        raw = mock_text_action_result(*action_id_, source_text_);
    } else {
        auto sent = call_model(system);
        ORVI_CO_TRY(raw, co_await std::move(sent));
    }
    // Counts the raw answer, so the log has a length even when the check below refuses it. After a
    // successful save the count is replaced by that of the applied text.
    timing_->update([&](TextActionTiming::Fields& f) { f.result_chars = unicode::scalar_count(raw); });
    ORVI_CO_TRY(auto accepted,
                text_action_prompt::check_text_action_answer(*action_id_, *prompt_, source_text_, style_note_, raw));
    answer_ = std::move(accepted);
    co_return Status{};
}

// Hands over everything the write needs to judge whether it still fits: the text and revision seen
// at load time, and the run and generation of the owner. The host's own apply function is used if
// there is one, else the write runs here on a blocking thread.
runtime::Task<Result<bool>> TextActionJob::apply() {
    if (!text_action_job_is_current(flow_, job_)) co_return fail(tat::kCancelled);
    ApplyRequest request;
    request.dictation_id = dictation_id_;
    request.run_id = run_->id;
    request.expected_text = detail_.dictation.text;
    request.expected_revision = base_revision_;
    request.action_id = action_id_;
    request.generated = answer_;
    request.prompt = prompt_;
    request.owner_run = owner_run_;
    request.action_generation = generation_;
    // Only a placeholder, since Result needs a value to start with; both branches overwrite it.
    Result<ApplyOutcome> applied = fail(std::string());
    if (host_.apply) {
        applied = co_await host_.apply(std::move(request));
    } else {
        auto edits = host_.edits;
        dictation_flow::State* flow_ptr = &flow_;
        auto step = [edits, flow_ptr, database = host_.database, request]() -> Result<ApplyOutcome> {
            ORVI_TRY(auto outcome, apply_text_action_result(*edits, *flow_ptr, *database, request));
            // The detail returned by the write gets the same overlay as in load, so the text taken
            // from it below matches the state in memory.
            ORVI_CHECK(overlay_live_action_state(*edits, outcome.detail));
            return outcome;
        };
        // Every history write that changes a dictation's text holds the edit write lock.
        auto lock = edits->write_lock.lock();
        // The lock is held across the await, until the blocking step has returned and this block
        // ends. Letting go earlier would allow another text change in the middle of the write.
        ORVI_CO_TRY(auto held, co_await std::move(lock));
        applied = co_await host_.runtime->spawn_blocking(std::move(step));
    }
    if (!applied) co_return fail(std::move(applied).error());
    mark_at(*timing_, &TextActionTiming::Fields::saved, clock_);
    // Not an error: the write ran but did not take the result. The caller stops here, so no text
    // is replaced and no completion event is sent.
    if (!applied->applied) co_return false;
    applied_text_ = applied->detail.dictation.text;
    co_return true;
}

runtime::Task<Result<bool>> TextActionJob::replace_and_report() {
    // Declared first so that it is destroyed last: its two events follow the completion event, and
    // they are also sent when the replacement fails.
    DictionaryRefreshGuard refresh(host_.flow);
    timing_->update([&](TextActionTiming::Fields& f) { f.result_chars = unicode::scalar_count(applied_text_); });
    std::optional<std::string> scope;
    bool replace = false;
    {
        ORVI_CO_TRY(auto guard, dictation_flow::lock_flow(flow_));
        auto entry = guard->delivery_owners.find(dictation_id_);
        if (entry != guard->delivery_owners.end()) {
            if (const std::string* s = text_of(entry->second, "scope")) scope = *s;
        }
        // The entry's scope goes first because the entry can differ from the job's record by now;
        // the job's own scope is the fallback.
        if (!scope) {
            if (const std::string* s = text_of(job_, "scope")) scope = *s;
        }
        // Text is replaced only for a pill job whose dictation is the one the current run shows,
        // and only when that run is ready. In all other cases the saved result stands by itself
        // and the job still succeeds. The decision is copied out so that the flow lock is not held
        // across the await below.
        replace = scope && *scope == "pill" &&
                  dictation_flow::phase_is(guard->current.state, dictation_flow::RunPhase::Ready) &&
                  dictation_flow::is_text(guard->current.state, "dictationId", dictation_id_);
    }
    if (replace) {
        // The result is already saved at this point, so a failure from here on tells of the
        // insertion only and does not take the save back.
        if (!host_.replace_delivered_text) co_return fail("insert_failed");
        ReplaceRequest replacement{dictation_id_, owner_run_, generation_, applied_text_};
        auto replaced = co_await host_.replace_delivered_text(std::move(replacement));
        if (!replaced) {
            co_return fail(replaced.error().empty() ? std::string("insert_failed") : std::move(replaced).error());
        }
        mark_at(*timing_, &TextActionTiming::Fields::replaced, clock_);
    }
    OrderedJson completed{{"id", dictation_id_},
                          {"actionId", action_id_ ? OrderedJson(*action_id_) : OrderedJson()},
                          {"dictionaryDropped", dropped_}};
    ignore_result(host_.flow->emit_json_event(kCompletedEvent, completed), "a window that is gone misses the event");
    co_return true;
}

}  // namespace

runtime::Task<Result<bool>> run_text_action(TextActionHost host, Json job, std::shared_ptr<TextActionTiming> timing,
                                            runtime::CancelToken cancel) {
    // Lives in this coroutine's frame until the last step is done. The steps are coroutines that
    // use the job through its this pointer, so each must be awaited here and none may be left
    // running.
    TextActionJob action(std::move(host), std::move(job), std::move(timing), std::move(cancel));
    ORVI_CO_CHECK(action.read_job());
    auto loaded = action.load();
    ORVI_CO_CHECK(co_await std::move(loaded));
    if (action.choose_source()) {
        auto generated = action.generate();
        ORVI_CO_CHECK(co_await std::move(generated));
    }
    auto applied = action.apply();
    ORVI_CO_TRY(const bool saved, co_await std::move(applied));
    if (!saved) co_return false;
    auto delivered = action.replace_and_report();
    co_return co_await std::move(delivered);
}

}  // namespace orvi::text_actions
