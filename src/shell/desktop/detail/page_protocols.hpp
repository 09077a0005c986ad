// The web engine's context the windows' views share, and what it serves: the page protocol
// "orvi://localhost/<path>" (the built front end, its documents with the content security
// policy), the asset protocol "asset://localhost/<path>" (local files inside the asset scope,
// with byte ranges), and the rule that keeps a view's top-level navigation on the page protocol
// and lets pages open no windows. Main thread, but for the asset scope (any thread).
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/headless/detail/http_files.hpp"

namespace orvi::shell::desktop {

inline constexpr const char* kPageOrigin = "orvi://localhost/";

// The page protocol's address of a page path ("/settings" or "settings").
std::string page_address(std::string_view url);
bool is_page_address(const char* uri);

class WebPages {
public:
    explicit WebPages(std::filesystem::path web_root) : web_root_(std::move(web_root)) {}
    ~WebPages();
    WebPages(const WebPages&) = delete;
    WebPages& operator=(const WebPages&) = delete;

    // Takes the web root as its canonical folder; fails when it is not a folder.
    Status find_root();
    const std::filesystem::path& web_root() const { return web_root_; }
    // Makes the context, with the engine's data and caches under the program's folders for
    // `app_id`, and registers both protocols on it.
    void open(const std::string& app_id);
    WebKitWebContext* context() const { return context_; }
    // Where the web engine keeps its data and caches (set by `open`).
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    headless::AssetScope& assets() { return assets_; }
    // Chosen once at the start for every view (they share one web process, whose pages must
    // agree): on a screen without compositing WebKit's own compositing leaves a shaped,
    // transparent window grey (nothing of its page shows), its plain drawing does not.
    bool draw_without_compositing() const { return draw_without_compositing_; }

    // Holds the view to the navigation rule; `data` is the signal's data (its owner).
    static void keep_on_pages(WebKitWebView* view, gpointer data);

private:
    static void serve_page(WebKitURISchemeRequest* request, gpointer data);
    static void serve_asset(WebKitURISchemeRequest* request, gpointer data);

    std::filesystem::path web_root_;  // canonical once found
    std::string policy_;              // the pages' content security policy
    headless::AssetScope assets_;
    std::filesystem::path data_dir_;
    std::filesystem::path cache_dir_;
    WebKitWebContext* context_ = nullptr;
    bool draw_without_compositing_ = false;
};

}  // namespace orvi::shell::desktop
