// Opening links and folders with the desktop's default program, and the copied-text nudge.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvi::app {

class Application;

inline constexpr const char* kLinkSchemesText = "Only http://, https://, orviki:// and mailto: links can be opened.";

// Refuses an empty target or one holding U+0000, then asks the desktop to open it.
Status shell_open(const Application& app, std::string_view target);
// "The link could not be opened: {}"
Status open_external_link(const Application& app, std::string_view url);
// "The folder could not be opened: {}"
Status open_folder_in_shell(const Application& app, std::string_view path);
// The text before the first ":" (all of it without one), ASCII letters lower-cased.
std::string link_scheme(std::string_view url);
// Begins, case-sensitively, with "https://", "http://", "orviki://" or "mailto:" and holds no
// U+0000.
bool is_allowed_external_link(std::string_view url);
// Trims, checks and opens the link, with one log record naming only the scheme.
Status open_external_url(const Application& app, std::string_view url);

// The notification offering help with a copied text; a click opens a window that receives it.
Status show_retention_nudge(const Application& app, std::string_view language, std::string text);
void on_retention_nudge_activated(const Application& app, const std::string& text);

}  // namespace orvi::app
