// One command invocation as the shell hands it to the command handler: the command name, its
// JSON argument object, the label of the calling window (taken from the authenticated
// connection, never from the payload) and a reply handle that accepts exactly one outcome.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/json.hpp"

namespace orvi::shell {

// Carries exactly one outcome back to the caller. Values are `OrderedJson` so that records of
// fixed shape reach the page in their declared key order (a free `Json` converts as it is,
// keys sorted). Copies share one slot: the first answer
// wins and later ones are ignored (and reported by `answered()`). A reply that is destroyed
// unanswered rejects with "command finished without an answer" so no caller waits forever.
class Reply {
public:
    using Sink = std::function<void(bool ok, OrderedJson value)>;

    Reply() = default;
    explicit Reply(Sink sink) : slot_(std::make_shared<Slot>(std::move(sink))) {}

    // Returns false when an answer was already given.
    bool resolve(OrderedJson value) const { return answer(true, std::move(value)); }
    bool reject(OrderedJson error) const { return answer(false, std::move(error)); }
    bool answered() const { return !slot_ || slot_->done.load(); }

private:
    struct Slot {
        explicit Slot(Sink s) : sink(std::move(s)) {}
        ~Slot() {
            if (!done.exchange(true) && sink) sink(false, OrderedJson("command finished without an answer"));
        }
        Sink sink;
        std::atomic<bool> done{false};
    };
    bool answer(bool ok, OrderedJson value) const {
        if (!slot_ || slot_->done.exchange(true)) return false;
        if (slot_->sink) slot_->sink(ok, std::move(value));
        return true;
    }
    std::shared_ptr<Slot> slot_;
};

struct Invocation {
    std::string command;
    Json args = Json::object();
    std::string window_label;
    Reply reply;
};

// Answers whether the name was known. An unknown name leaves the invocation unanswered; the
// shell then answers it with `command_not_found_text`.
using InvokeHandler = std::function<bool(Invocation)>;

inline std::string command_not_found_text(const std::string& name) { return "command " + name + " not found"; }

}  // namespace orvi::shell
