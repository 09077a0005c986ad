// The settings merge; see the header.
#include "settings_state/detail/settings_merge.hpp"

#include <cstddef>
#include <optional>

#include "settings_state/detail/settings_document.hpp"

namespace orvi::settings_state {
namespace {

// Stands for an absent id or member. Functions here return references to it, so it has to outlive
// their calls.
const Json kNull = nullptr;

// The `id` of a text action, null when it is no object or has none.
const Json& action_id(const Json& action) {
    if (!action.is_object()) return kNull;
    auto it = action.find("id");
    return it == action.end() ? kNull : *it;
}

const Json* find_by_id(const Json& list, const Json& id) {
    for (const auto& element : list)
        if (json::same_value(action_id(element), id)) return &element;
    return nullptr;
}

std::optional<std::size_t> index_by_id(const Json& list, const Json& id) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (json::same_value(action_id(list[i]), id)) return i;
    return std::nullopt;
}

// A null pointer means no label at all; a label stored as JSON null still gives a pointer, so the
// two cases stay apart.
const Json* label_of(const Json& action) {
    if (!action.is_object()) return nullptr;
    auto it = action.find("label");
    return it == action.end() ? nullptr : &*it;
}

// Matches by id, not by position: stored [a, b] merged with [b, c] gives [a, b, c]. A stored
// action that the window leaves out is kept.
Status merge_actions(Json& current, const Json& base, const Json& value) {
    for (const auto& wanted : value) {
        const Json& id = action_id(wanted);
        auto index = index_by_id(current, id);
        if (!index) {
            current.push_back(wanted);
            continue;
        }
        Json& stored = current[*index];
        const Json* base_action = find_by_id(base, id);
        const Json& base_value = base_action ? *base_action : kNull;

        const Json* base_label = label_of(base_value);
        // The member merge walks only what the window sent and would miss a removed label. With
        // base A and no label sent, a stored A is erased, a stored B is a conflict, and an absent
        // one needs nothing.
        if (base_label != nullptr && label_of(wanted) == nullptr) {
            // The window removed the chip's own name.
            const Json* stored_label = label_of(stored);
            if (stored_label != nullptr && json::same_value(*stored_label, *base_label)) {
                stored.erase("label");
            } else if (stored_label != nullptr) {
                return fail(kLabelConflictText);
            }
        }
        ORVI_CHECK(check_settings_conflict(stored, base_value, wanted));
    }
    return {};
}

}  // namespace

// Three-way merge written into current. A failure can leave current half merged, so the caller has
// to drop it, as save_typing_settings_merged does with its local copy.
Status check_settings_conflict(Json& current, const Json& base, const Json& value) {
    if (json::same_value(base, value)) return {};
    if (current.is_object() && base.is_object() && value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            auto base_it = base.find(key);
            const Json& base_member = base_it == base.end() ? kNull : *base_it;
            // A member this window left as it was stays as stored (and absent when absent).
            if (json::same_value(base_member, *it)) continue;
            // The null equals a base that lacked the member too, so the window's value is taken.
            // If base had 1 and the window sends 2, the null matches neither and the merge fails.
            Json& current_member = current[key];  // inserted as null when absent
            if (key == "textActions" && current_member.is_array() && base_member.is_array() && it->is_array()) {
                ORVI_CHECK(merge_actions(current_member, base_member, *it));
            } else {
                ORVI_CHECK(check_settings_conflict(current_member, base_member, *it));
            }
        }
        return {};
    }
    // With base 1 and value 2, a stored 1 or 2 ends as 2, while a stored 3 is a conflict.
    if (json::same_value(current, base) || json::same_value(current, value)) {
        current = value;
        return {};
    }
    return fail(kConflictText);
}

}  // namespace orvi::settings_state
