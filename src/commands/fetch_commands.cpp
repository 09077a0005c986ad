// Shell fetch commands: a page's HTTP request performed by the core. `http_fetch` registers the
// request and answers its id at once (so the page can cancel it while it is being sent);
// `http_fetch_send` sends it and answers the head; `http_fetch_read_body` answers the body chunk
// by chunk; `http_fetch_cancel` ends it at any point. Bytes travel as URL-safe base64 without
// padding. Application windows only (the controller included): the pill sends no requests.
#include <memory>

#include "account/account.hpp"
#include "commands/detail/command_table.hpp"
#include "shell/shell.hpp"

namespace orvi::commands {
namespace {

using G = WindowGate;
using shell::FetchRegistry;

constexpr const char* kRegistryMissingText = "the shell fetch is not initialised";

Result<std::string> decode_body(std::string_view text) { return account::base64url_decode(text); }

std::string encode_bytes(const std::string& bytes) {
    return account::base64url_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Outcome open(const Call& call, Json request) {
    ORVI_TRY(auto registry, find_managed<FetchRegistry>(call, kRegistryMissingText));
    auto read = shell::read_fetch_request(request, decode_body);
    if (!read) return fail(OrderedJson(std::move(read).error()));
    auto id = registry->open(call.window, std::move(read).value());
    if (!id) return fail(OrderedJson(std::move(id).error()));
    return OrderedJson(id.value());
}

runtime::Task<Outcome> send(const Call& call, std::uint64_t id) {
    auto registry = find_managed<FetchRegistry>(call, kRegistryMissingText);
    if (!registry) co_return fail(registry.error());
    auto head = co_await registry.value()->send(call.window, id);
    if (!head) co_return fail(OrderedJson(std::move(head).error()));
    OrderedJson out = OrderedJson::object();
    out["status"] = head->status;
    out["url"] = head->url;
    OrderedJson headers = OrderedJson::array();
    for (const auto& [name, value] : head->headers) headers.push_back(OrderedJson::array({name, value}));
    out["headers"] = std::move(headers);
    co_return out;
}

runtime::Task<Outcome> read_body(const Call& call, std::uint64_t id) {
    auto registry = find_managed<FetchRegistry>(call, kRegistryMissingText);
    if (!registry) co_return fail(registry.error());
    auto chunk = co_await registry.value()->read_body(call.window, id);
    if (!chunk) co_return fail(OrderedJson(std::move(chunk).error()));
    OrderedJson out = OrderedJson::object();
    out["done"] = !chunk->has_value();
    if (chunk->has_value()) out["data"] = encode_bytes(**chunk);
    co_return out;
}

Outcome cancel(const Call& call, std::uint64_t id) {
    ORVI_TRY(auto registry, find_managed<FetchRegistry>(call, kRegistryMissingText));
    // Cancelling what already ended is not an error: the page may race the end of the body.
    registry->cancel(call.window, id);
    return OrderedJson();
}

}  // namespace

std::vector<CommandEntry> fetch_commands() {
    std::vector<CommandEntry> out;
    out.push_back(sync_command<Json>("http_fetch", G::AppOnly, {"request"}, open));
    out.push_back(sync_command<std::uint64_t>("http_fetch_cancel", G::AppOnly, {"id"}, cancel));
    out.push_back(task_command<std::uint64_t>("http_fetch_read_body", G::AppOnly, {"id"}, read_body));
    out.push_back(task_command<std::uint64_t>("http_fetch_send", G::AppOnly, {"id"}, send));
    return out;
}

}  // namespace orvi::commands
