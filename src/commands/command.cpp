/*
 * Delivers a command's outcome to the page as a single resolve or reject, and builds the error
 * texts for bad arguments and failing command bodies.
 */
#include "commands/detail/command.hpp"

namespace orvi::commands {

void reply_json_value(const shell::Reply& reply, Outcome outcome) {
    if (!outcome.ok()) {
        reply.reject(std::move(outcome).error());
        return;
    }
    try {
        // Serialising once here surfaces a value that cannot be written (invalid UTF-8).
        (void)outcome.value().dump();
    } catch (const std::exception& e) {
        reply.reject(OrderedJson(std::string(e.what())));
        return;
    }
    // The text from the trial dump is discarded; the reply gets the value itself, moved only now
    // that nothing else reads it.
    reply.resolve(std::move(outcome).value());
}

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += detail;
    return text;
}

namespace detail {

// A null `e` leaves just "command x failed", with no colon.
std::string body_failure_text(std::string_view command, const std::exception* e) {
    std::string text = "command ";
    text += command;
    text += " failed";
    if (e != nullptr) {
        text += ": ";
        text += e->what();
    }
    return text;
}

}  // namespace detail
}  // namespace orvi::commands
