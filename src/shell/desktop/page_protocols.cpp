// The web context, the page and asset protocols and the navigation rule (see page_protocols.hpp).
#include "shell/desktop/detail/page_protocols.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "shell/detail/app_config.hpp"
#include "shell/desktop/detail/asset_answer.hpp"

namespace orvi::shell::desktop {

namespace fs = std::filesystem;

namespace {

// finish_with_bytes and finish_with_status answer both schemes; open registers each one with its
// own handler, and the addresses built by page_address have to fall under the page scheme for
// serve_page to see them.
constexpr const char* kPageScheme = "orvi";
constexpr const char* kAssetScheme = "asset";

// An empty file gives an empty string, which is an answer; nullopt is kept for a file that could
// not be read, and serve_page turns that into 404.
std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The page sees a failed load, not a response: the status number survives only in the error's
// text. 403 maps to the permission error and every other status, 400 included, to the not-found
// one.
void finish_with_status(WebKitURISchemeRequest* request, unsigned status, const char* text) {
    GError* error = g_error_new(G_IO_ERROR, status == 403 ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_NOT_FOUND,
                                "%u %s", status, text);
    webkit_uri_scheme_request_finish_error(request, error);
    // The request takes its own copy of the error, so this one is still ours to free.
    g_error_free(error);
}

struct ResponseHeaders {
    unsigned status = 200;
    // Borrowed, and null for no policy header. It has to live until finish_with_bytes returns, by
    // which time the text has been copied into the headers.
    const std::string* policy = nullptr;
    std::vector<std::pair<std::string, std::string>> extra;
};

// Sends a whole body held in memory. Ownership runs from the string to the GBytes, then to the
// stream, then to the response, so each local reference can be dropped as soon as the next holder
// has its own.
void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, std::string_view content_type,
                       const ResponseHeaders& head) {
    // Taken before the move below, which leaves `bytes` without its contents.
    const gsize size = bytes.size();
    // The string lives on the heap so that its data keeps one address until WebKit has read it,
    // after this function has returned; the free function deletes it with the last reference to
    // the GBytes.
    auto* held = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        held->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response said of itself: the type goes in as well.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (head.policy) soup_message_headers_append(headers, "Content-Security-Policy", head.policy->c_str());
    // WebKit is told to trust the declared type and not to guess another one from the content.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : head.extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response, head.status, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Top-level navigation stays on the page protocol; new windows are never opened by pages.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // TRUE ends the signal with the decision made here; FALSE at the end leaves it to WebKit's
    // default handling, which is also where response decisions go.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        // A request without an address is refused too, since is_page_address answers false for
        // null.
        if (!is_page_address(webkit_uri_request_get_uri(req))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

// Leading slashes are dropped because the origin is put directly in front: "/a.html", "//a.html"
// and "a.html" all give the same address.
std::string page_address(std::string_view url) {
    while (!url.empty() && url.front() == '/') url.remove_prefix(1);
    return std::string(kPageOrigin) + std::string(url);
}

bool is_page_address(const char* uri) { return uri && std::string_view(uri).starts_with(kPageOrigin); }

WebPages::~WebPages() {
    if (context_) g_object_unref(context_);
}

// Has to succeed before pages are served: serve_page looks paths up under web_root_, which becomes
// absolute and free of symbolic links here. On failure web_root_ keeps its old value, which the
// message shows.
Status WebPages::find_root() {
    std::error_code ec;
    fs::path root = fs::canonical(web_root_, ec);
    if (ec || !fs::is_directory(root, ec)) return fail("the web root " + web_root_.string() + " is not a folder");
    web_root_ = root;
    return {};
}

// Needs GDK's default screen, so GTK must be initialised first. The handlers get `this` as a plain
// pointer with no destroy callback, so the object must stay at one address for as long as the
// context can serve requests.
void WebPages::open(const std::string& app_id) {
    // Kept as a member because each HTML answer points at it while its headers are built.
    policy_ = app_config().content_security_policy;
    draw_without_compositing_ = !gdk_screen_is_composited(gdk_screen_get_default());
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + app_id + "/webview";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + app_id + "/webview";
    data_dir_ = data_dir;
    cache_dir_ = cache_dir;
    // Both folders carry the application's id, so applications with different ids do not share
    // storage or cache.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager.
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context_, kPageScheme, serve_page, this, nullptr);
    webkit_web_context_register_uri_scheme(context_, kAssetScheme, serve_asset, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure schemes are not treated as mixed content when they load each other.
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    // Pages and assets have different origins, so a page's cross-origin requests to the asset
    // scheme depend on this.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
}

// Has to be called for each view, as the rule is attached to the view and not to the context.
void WebPages::keep_on_pages(WebKitWebView* view, gpointer data) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
}

// Checks run from cheap to costly: address, decoding, lookup under the web root, then reading.
// Each failure finishes the request and returns, so a request is answered exactly once.
void WebPages::serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* pages = static_cast<WebPages*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!raw || !is_page_address(uri)) return finish_with_status(request, 404, "Not Found");
    // Decoding comes before the lookup so that resolve_page_path judges the real name:
    // "/a%20b.html" is looked up as "/a b.html".
    auto path = headless::percent_decode(raw);
    if (!path) return finish_with_status(request, 400, "Bad Request");
    headless::FileLookup found = headless::resolve_page_path(pages->web_root_, *path);
    if (found.status != 200) return finish_with_status(request, found.status, "Not Found");
    auto bytes = read_file(found.file);
    if (!bytes) return finish_with_status(request, 404, "Not Found");
    const std::string_view type = headless::page_content_type(found.file);
    // Only documents carry the policy; scripts, styles and images go out without it.
    const bool html = type.starts_with("text/html");
    finish_with_bytes(request, std::move(*bytes), type, ResponseHeaders{200, html ? &pages->policy_ : nullptr, {}});
}

void WebPages::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* pages = static_cast<WebPages*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // The slash is required because the next step skips one character; an empty path fails here as
    // well.
    if (!raw || raw[0] != '/') return finish_with_status(request, 400, "Bad Request");
    // Only the separator slash is dropped, so an encoded absolute path stays whole:
    // "/%2Ftmp%2Fa.png" becomes "/tmp/a.png".
    auto path = headless::percent_decode(raw + 1);
    if (!path) return finish_with_status(request, 400, "Bad Request");
    // The lookup is held to assets_, not to the web root, and may answer 403, which the page
    // protocol's text does not tell apart.
    headless::FileLookup found = headless::resolve_asset_path(pages->assets_, *path);
    if (found.status != 200) {
        return finish_with_status(request, found.status, found.status == 403 ? "Forbidden" : "Not Found");
    }
    // A media element seeks with byte ranges.
    const char* range_header = nullptr;
    if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request))
        range_header = soup_message_headers_get_one(asked, "Range");
    // An empty range stands for a request without one. The status and extra headers come from the
    // answer, so they match the body it cut.
    auto answer = asset_answer(found.file, range_header ? range_header : "");
    if (!answer) return finish_with_status(request, 404, "Not Found");
    finish_with_bytes(request, std::move(answer->body), headless::asset_content_type(found.file),
                      ResponseHeaders{answer->status, nullptr, std::move(answer->headers)});
}

}  // namespace orvi::shell::desktop
