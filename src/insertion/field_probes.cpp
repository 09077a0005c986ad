/*
 * Finds the field that would receive text in a target window and decides whether it can be
 * written. probe_focused_field settles which element has the focus, checks that it belongs to the
 * target, refuses password fields and then picks value or text access; text access also needs
 * exactly one writable selection. A refusal is a short error code set by the first check that
 * fails, so the order of the checks shapes what callers see.
 */
#include "insertion/detail/field_probes.hpp"

#include "insertion/detail/key_dispatch.hpp"

namespace orvi::insertion {

using platform::AccessibleRole;
using platform::AccessibleState;

// Succeeds when the range is known to be writable, despite the name. The answer has three layers:
// a failed call, a call without a verdict, and the verdict; the first two refuse as well.
Status range_read_only(Accessibility& access, const Accessible& element, TextSpan span) {
    auto read_only = access.read_only(element, span);
    if (!read_only) return fail("field_privacy_unknown");
    if (!*read_only) return fail("field_writability_unknown");
    if (**read_only) return fail("readonly_field");
    return {};
}

// A failed query and an empty list share one error; errors of the range check pass through
// unchanged.
Result<TextSpan> single_writable_selection(Accessibility& access, const Accessible& element) {
    auto selections = access.selections(element);
    if (!selections || selections->empty()) return fail("focused_selection_unavailable");
    if (selections->size() != 1) return fail("multiple_selections_unsupported");
    const TextSpan span = selections->front();
    ORVI_CHECK(range_read_only(access, element, span));
    return span;
}

Result<FocusedFieldProbe> probe_focused_field(Accessibility& access, const Desktop& desktop, NativeWindow target,
                                              bool with_identity) {
    const WindowProcess window_process = window_process_id(desktop, target);
    if (!window_process.known) return fail("target_unavailable");

    auto focused = access.focused_element();
    if (!focused) return fail("focused_field_unavailable");
    // No focus event seen: the target's own focused element, if it has one.
    if (!*focused) focused = access.focused_element_in(window_process.process_id);
    if (!focused || !*focused) return fail("focused_field_unavailable");
    FocusedFieldProbe probe;
    probe.element = **focused;
    if (with_identity) {
        auto id = platform::accessible_runtime_id(probe.element);
        if (!id.empty() && id.size() <= kFieldIdentityLimit) probe.identity = std::move(id);
    }
    auto process = access.process_id(probe.element);
    if (!process) return fail("focused_field_unavailable");
    probe.process_id = *process;
    // The queries above take time, so the target must still be in front before the element is
    // used.
    if (desktop.windows.foreground_window() != target) return fail("focus_changed");
    // The target has the keyboard, yet another program's element took the accessibility focus
    // (a click on our status window): keys go to the field the target itself has focused.
    if (probe.process_id != window_process.process_id) {
        if (auto own = access.focused_element_in(window_process.process_id); own && *own) {
            probe.element = **own;
            probe.process_id = window_process.process_id;
            // The identity belonged to the replaced element and must not be paired with the new
            // one; it stays unset if the new identity is empty or over the limit.
            probe.identity.reset();
            if (with_identity) {
                auto id = platform::accessible_runtime_id(probe.element);
                if (!id.empty() && id.size() <= kFieldIdentityLimit) probe.identity = std::move(id);
            }
        }
    }

    // An element of another process still passes if the target window is among its ancestors. The
    // element itself is tested at step 0, so a limit of 3 would test it and two parents; the bound
    // also ends the walk in a looping tree.
    if (probe.process_id != window_process.process_id) {
        auto window_element = access.window_element(target);
        if (!window_element) return fail("target_unavailable");
        Accessible current = probe.element;
        bool inside = false;
        for (std::size_t step = 0; step < kFieldAncestryLimit && !inside; ++step) {
            if (current == *window_element) {
                if (desktop.windows.foreground_window() != target) return fail("field_outside_target");
                inside = true;
                break;
            }
            auto up = access.parent(current);
            if (!up || !*up) return fail("field_outside_target");
            current = **up;
        }
        if (!inside) return fail("field_outside_target");
    }

    // The password test comes before the selection is read, and a failed answer refuses the field
    // just as a yes does.
    auto password = access.is_password(probe.element);
    if (!password) return fail("field_privacy_unknown");
    if (*password) return fail("password_field");
    auto role = access.role(probe.element);
    if (role && *role == AccessibleRole::Button) {
        auto has_focus = access.state(probe.element, AccessibleState::Focused);
        auto editable = access.state(probe.element, AccessibleState::Editable);
        // A code of its own for a button known to have the focus and known not to be editable;
        // otherwise the general refusal applies.
        if (has_focus && *has_focus && editable && !*editable) return fail(kFocusNotEditable);
        return fail("unsupported_field");
    }
    if (!role || (*role != AccessibleRole::Edit && *role != AccessibleRole::Document)) return fail("unsupported_field");
    auto enabled = access.state(probe.element, AccessibleState::Enabled);
    if (!enabled) return fail("unsupported_field");
    auto focusable = access.state(probe.element, AccessibleState::Focusable);
    if (!focusable) return fail("unsupported_field");
    auto has_focus = access.state(probe.element, AccessibleState::Focused);
    if (!has_focus) return fail("focus_changed");
    if (!*enabled || !*focusable) return fail("unsupported_field");
    if (!*has_focus) return fail("focus_changed");

    auto value = access.value_read_only(probe.element);
    // An element with a value is settled here, without a selection; the text path below serves one
    // that reports no value.
    if (value && *value) {
        if (**value) return fail("readonly_field");
        probe.access = FieldAccess::Value;
        return probe;
    }
    if (!value) return fail("unsupported_field");
    auto text = access.has_text(probe.element);
    if (!text || !*text) return fail("unsupported_field");
    ORVI_TRY(auto selection, single_writable_selection(access, probe.element));
    probe.access = FieldAccess::Text;
    probe.selection = selection;
    return probe;
}

}  // namespace orvi::insertion
