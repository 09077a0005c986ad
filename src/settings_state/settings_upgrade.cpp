// Upgrade of stored settings documents to the current text-action layout; see the header.
#include "settings_state/detail/settings_upgrade.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "text_action_prompt/text_action_prompt.hpp"
#include "settings_state/detail/settings_document.hpp"

namespace orvi::settings_state {
namespace {

bool is_builtin(const std::string& id) {
    return std::find(kBuiltinActionIds.begin(), kBuiltinActionIds.end(), id) != kBuiltinActionIds.end();
}

// Null for anything but an object with a string id. upgrade_typing_settings admits only actions
// that pass this test, which is why the helpers below dereference the result unchecked.
const std::string* action_id(const Json& action) {
    if (!action.is_object()) return nullptr;
    auto it = action.find("id");
    if (it == action.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Signed order key of the derived lists: an integer that fits i64, else 0.
std::int64_t signed_order(const Json& action, const char* key) {
    auto it = action.find(key);
    if (it == action.end()) return 0;
    // Tested first because is_number_integer is also true for unsigned values. A number above
    // INT64_MAX counts as 0 instead of wrapping to a negative key.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

std::uint64_t unsigned_order(const Json& action, const char* key) {
    auto it = action.find(key);
    if (it == action.end() || json::number_kind(*it) != json::NumberKind::Unsigned) return 0;
    return it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(it->get<std::int64_t>());
}

bool is_true(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_boolean(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean();
}

// Ties a member of actionLists to the flag and order key that mirror it on each action, so one set
// of functions serves both lists.
struct ChipList {
    const char* name;
    const char* flag;
    const char* order_key;
};

constexpr ChipList kDictationList{"dictation", "enabled", "dictationOrder"};
constexpr ChipList kSelectionList{"selection", "selectionEnabled", "selectionOrder"};
constexpr std::size_t kMaxChips = 3;

// found separates an empty stored list from a missing one: the empty one is still honoured, and
// only a missing one makes settle_list derive the ids from the actions.
std::vector<std::string> stored_list(const Json& document, const ChipList& list, const std::vector<Json>& actions,
                                     const std::set<std::string>& stored_ids, bool& found) {
    std::vector<std::string> ids;
    found = false;
    auto lists = document.find("actionLists");
    if (lists == document.end() || !lists->is_object()) return ids;
    auto member = lists->find(list.name);
    if (member == lists->end() || !member->is_array()) return ids;
    found = true;
    auto names_action = [&](const std::string& id) {
        return std::any_of(actions.begin(), actions.end(), [&](const Json& a) { return *action_id(a) == id; });
    };
    for (const auto& entry : *member) {
        if (!entry.is_string()) continue;
        const auto& id = entry.get_ref<const std::string&>();
        // Unknown ids and repeats fall out, and the first mention keeps its place: [a, x, a, b]
        // with no action x gives [a, b].
        if (!names_action(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(id);
    }
    // Actions the stored document did not have yet join the list when they are switched on.
    for (const auto& action : actions) {
        const std::string& id = *action_id(action);
        // A stored action missing from the list stays out whatever its flag says. Only defaults
        // added in this run can join, at the end, where the cut to kMaxChips takes them first.
        if (stored_ids.count(id) || !is_true(action, list.flag)) continue;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> derived_list(const std::vector<Json>& actions, const ChipList& list) {
    std::vector<const Json*> ordered;
    for (const auto& a : actions) ordered.push_back(&a);
    // Actions without a usable order key count as 0, and the stable sort leaves equal keys in
    // array order.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const Json* a, const Json* b) {
        return signed_order(*a, list.order_key) < signed_order(*b, list.order_key);
    });
    std::vector<std::string> ids;
    for (const Json* a : ordered) {
        // The list's own flag decides when it is a boolean. Otherwise enabled decides, and an
        // action without a boolean there is offered. For the selection list, enabled false and no
        // selectionEnabled means left out.
        bool offered = is_boolean(*a, list.flag) ? is_true(*a, list.flag)
                                                 : (is_true(*a, "enabled") || !is_boolean(*a, "enabled"));
        if (offered) ids.push_back(*action_id(*a));
    }
    return ids;
}

void settle_list(Json& document, std::vector<Json>& actions, const std::set<std::string>& stored_ids,
                 const ChipList& list) {
    bool found = false;
    std::vector<std::string> ids = stored_list(document, list, actions, stored_ids, found);
    if (!found) ids = derived_list(actions, list);
    if (ids.size() > kMaxChips) ids.resize(kMaxChips);

    // A stored `actionLists` that is no object is read as absent and replaced.
    if (!document.contains("actionLists") || !document["actionLists"].is_object())
        document["actionLists"] = Json::object();
    Json written = Json::array();
    for (const auto& id : ids) written.push_back(id);
    document["actionLists"][list.name] = std::move(written);

    for (auto& action : actions) {
        auto pos = std::find(ids.begin(), ids.end(), *action_id(action));
        // Set from the shortened list, so a fourth chip loses its flag. Actions outside the list
        // get its length as their order: with two ids listed they get 2 and sort behind 0 and 1.
        action[list.flag] = pos != ids.end();
        action[list.order_key] = static_cast<std::uint64_t>(pos - ids.begin());
    }
}

}  // namespace

// Loading compares the result with its input and saves on a difference, so the steps here should
// give the same document when run on their own output.
Result<Json> upgrade_typing_settings(Json document) {
    const auto version = unsigned_version(document);
    if (version && *version > kSchemaVersion) return fail(kNewerVersionText);
    // Older or unversioned documents pass through unchanged; callers use is_current_document to
    // tell them from upgraded ones.
    if (!version || *version < 8) return document;

    std::vector<Json> actions;
    std::set<std::string> stored_ids;
    if (auto stored = document.find("textActions"); stored != document.end() && stored->is_array()) {
        for (const auto& action : *stored) {
            const std::string* id = action_id(action);
            // Only built-in ids survive, and the first of several actions with the same id wins.
            if (id == nullptr || !is_builtin(*id) || stored_ids.count(*id)) continue;
            stored_ids.insert(*id);
            actions.push_back(action);
        }
    }
    for (std::string_view builtin : kBuiltinActionIds) {
        std::string id(builtin);
        // stored_ids is not extended in this loop, so stored_list can still recognise the added
        // actions as new.
        if (stored_ids.count(id)) continue;
        const bool offered = id != "joke";
        Json action = Json::object();
        action["id"] = id;
        action["prompt"] = text_action_prompt::default_action_prompt(id);
        action["enabled"] = offered;
        action["selectionEnabled"] = offered;
        actions.push_back(std::move(action));
    }
    for (auto& action : actions) {
        const std::string id = *action_id(action);
        auto prompt = action.find("prompt");
        if (prompt == action.end() || !prompt->is_string() ||
            text_action_prompt::is_legacy_action_prompt(id, prompt->get_ref<const std::string&>()))
            action["prompt"] = text_action_prompt::default_action_prompt(id);
    }

    // Dictation comes first and rewrites enabled, which a derived selection list falls back on, so
    // swapping the two calls can change the result.
    settle_list(document, actions, stored_ids, kDictationList);
    settle_list(document, actions, stored_ids, kSelectionList);

    // Has to follow settle_list, which turns dictationOrder into list positions. Unlisted actions
    // share one value and keep their relative order at the end.
    std::stable_sort(actions.begin(), actions.end(), [](const Json& a, const Json& b) {
        return unsigned_order(a, "dictationOrder") < unsigned_order(b, "dictationOrder");
    });
    Json list = Json::array();
    for (auto& action : actions) list.push_back(std::move(action));
    document["textActions"] = std::move(list);
    document["version"] = kSchemaVersion;

    // Members of earlier schemas would be carried along by every later merge (which keeps
    // stored members a window does not send) and refused by the settings broadcast.
    for (std::string_view removed : kRemovedTopLevelKeys) document.erase(std::string(removed));
    return document;
}

}  // namespace orvi::settings_state
