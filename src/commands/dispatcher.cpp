/*
 * Keeps the command table sorted by name and routes each shell invocation to its handler by binary
 * search. The constructor sorts once and stops the program on a repeated name. Lookups rely on
 * that order, so the table must not be reordered or extended afterwards.
 */
#include "commands/detail/dispatcher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orvi::commands {

Dispatcher::Dispatcher(std::vector<CommandEntry> table, CommandContext context)
    : table_(std::move(table)), context_(context) {
    std::sort(table_.begin(), table_.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    // Equal names are neighbours after the sort, so comparing adjacent entries finds every
    // duplicate.
    auto dup = std::adjacent_find(table_.begin(), table_.end(),
                                  [](const CommandEntry& a, const CommandEntry& b) { return a.name == b.name; });
    if (dup != table_.end()) {
        std::fprintf(stderr, "command table lists %.*s twice\n", static_cast<int>(dup->name.size()), dup->name.data());
        std::abort();
    }
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
    auto it = std::lower_bound(table_.begin(), table_.end(), name,
                               [](const CommandEntry& e, std::string_view n) { return e.name < n; });
    // `lower_bound` gives the first name not below the wanted one, which may be a different name
    // or the end.
    if (it == table_.end() || it->name != name) return nullptr;
    return &*it;
}

bool Dispatcher::dispatch(shell::Invocation invocation) {
    const CommandEntry* entry = find(invocation.command);
    // False means an unknown command; true says only that a handler was called, not that it
    // succeeded.
    if (entry == nullptr) return false;
    entry->handler(context_, invocation);
    return true;
}

}  // namespace orvi::commands
