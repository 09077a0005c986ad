// Provider failure classification over the presets' failure signal groups.
#include "provider_presets/detail/provider_failure.hpp"

#include "base/unicode.hpp"

namespace orvi::provider_presets {
namespace {

const Json* string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

void add_code(std::vector<std::string>& codes, const Json* value) {
    if (value == nullptr || unicode::is_blank(value->get_ref<const std::string&>())) return;
    codes.push_back(unicode::to_lower(unicode::trim_white_space(value->get_ref<const std::string&>())));
}

void add_text(std::string& joined, std::string_view piece) {
    std::string trimmed = unicode::trim_white_space(piece);
    if (trimmed.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += trimmed;
}

bool in_range(std::uint16_t status, std::uint16_t low, std::uint16_t high) { return status >= low && status <= high; }

ProviderFailure result(ProviderFailureCode code, bool retryable, std::uint16_t status) {
    return ProviderFailure{code, retryable, status};
}

}  // namespace

std::string_view failure_code_name(ProviderFailureCode code) {
    switch (code) {
        case ProviderFailureCode::Redirect: return "redirect";
        case ProviderFailureCode::QuotaExhausted: return "quota_exhausted";
        case ProviderFailureCode::KeyInvalid: return "key_invalid";
        case ProviderFailureCode::ModelMissing: return "model_missing";
        case ProviderFailureCode::FormatRejected: return "format_rejected";
        case ProviderFailureCode::EndpointMissing: return "endpoint_missing";
        case ProviderFailureCode::TooLarge: return "too_large";
        case ProviderFailureCode::RateLimited: return "rate_limited";
        case ProviderFailureCode::ProviderFailed: return "provider_failed";
    }
    return "provider_failed";
}

ErrorSignals collect_failure_signals(const Json* body, std::string_view raw_text) {
    ErrorSignals signals;
    if (body != nullptr && body->is_object()) {
        auto error_it = body->find("error");
        const Json* error = error_it != body->end() && error_it->is_object() ? &*error_it : nullptr;

        add_code(signals.codes, string_member(*body, "code"));
        add_code(signals.codes, string_member(*body, "type"));
        if (error != nullptr) {
            add_code(signals.codes, string_member(*error, "code"));
            add_code(signals.codes, string_member(*error, "type"));
        }

        std::string joined;
        if (const Json* m = string_member(*body, "message")) add_text(joined, m->get_ref<const std::string&>());
        if (error != nullptr)
            if (const Json* m = string_member(*error, "message")) add_text(joined, m->get_ref<const std::string&>());
        if (const Json* e = string_member(*body, "error")) add_text(joined, e->get_ref<const std::string&>());
        auto detail = body->find("detail");
        if (detail != body->end()) {
            if (detail->is_string()) add_text(joined, detail->get_ref<const std::string&>());
            else if (detail->is_object() || detail->is_array()) add_text(joined, json::compact(*detail));
        }
        signals.text = unicode::to_lower(joined);
    } else if (body != nullptr && body->is_string()) {
        signals.text = unicode::to_lower(body->get_ref<const std::string&>());
    } else {
        signals.text = unicode::to_lower(raw_text);
    }
    return signals;
}

ErrorSignals read_failure_signals(std::string_view body_text) {
    const std::string cut = unicode::truncate_scalars(body_text, kErrorBodyScanChars);
    auto parsed = json::parse(cut);
    return collect_failure_signals(parsed ? &parsed.value() : nullptr, cut);
}

bool failure_group_matches(const ErrorSignals& signals, const FailureSignalGroup& group, WordGroups words) {
    for (const auto& code : signals.codes)
        for (const auto& known : group.codes)
            if (code == known) return true;
    if (words != WordGroups::Use || signals.text.empty()) return false;
    for (const auto& word_group : group.messages) {
        if (word_group.empty()) continue;
        bool all = true;
        for (const auto& part : word_group) {
            if (signals.text.find(part) == std::string::npos) {
                all = false;
                break;
            }
        }
        if (all) return true;
    }
    return false;
}

ProviderFailure classify_provider_failure(std::uint16_t status, const ErrorSignals& signals,
                                          const FailureSignals& groups) {
    using C = ProviderFailureCode;
    const auto hits = [&](const FailureSignalGroup& group, WordGroups words) {
        return failure_group_matches(signals, group, words);
    };
    if (in_range(status, 300, 399)) return result(C::Redirect, false, status);
    if (hits(groups.quota, WordGroups::Use)) return result(C::QuotaExhausted, false, status);
    if (status == 401) return result(C::KeyInvalid, false, status);
    if (status == 402) return result(C::QuotaExhausted, false, status);
    if ((status == 400 || status == 404 || status == 422) && hits(groups.model, WordGroups::Use))
        return result(C::ModelMissing, false, status);
    if (status == 415 || ((status == 400 || status == 422) && hits(groups.format, WordGroups::Use)))
        return result(C::FormatRejected, false, status);
    if (status == 403 && hits(groups.key, WordGroups::Ignore)) return result(C::KeyInvalid, false, status);
    if (status == 404) return result(C::EndpointMissing, false, status);
    if (status == 413) return result(C::TooLarge, false, status);
    if (status == 429) return result(C::RateLimited, true, status);
    if (status == 408 || in_range(status, 500, 599)) return result(C::ProviderFailed, true, status);
    return result(C::ProviderFailed, false, status);
}

ProviderFailure classify_provider_failure(std::uint16_t status, const ErrorSignals& signals) {
    return classify_provider_failure(status, signals, provider_presets().failure_signals);
}

ProviderFailure parse_service_error_body(std::uint16_t status, std::string_view body_bytes) {
    // 4096 characters take at most four bytes each; decode no more than that.
    const std::string text = unicode::sanitize_utf8(body_bytes.substr(0, kErrorBodyScanChars * 4));
    return classify_provider_failure(status, read_failure_signals(text));
}

}  // namespace orvi::provider_presets
