// Deep links: links of the program's URL schemes that reach it on its command line, either at
// its first start or handed over by a later start (single_instance). A list of arguments
// carries a link only when it holds exactly two elements, the program path and one argument
// that parses as a URL of a registered scheme (schemes compare case-insensitively). Such a
// link becomes the current link and the listener is told with a JSON array text of the
// links; any other list leaves everything as it was.
//
// Also the registration of the schemes with the desktop: on Linux an x-scheme-handler
// desktop entry in $XDG_DATA_HOME/applications.
//
// Invariant: `current()` is the last accepted list of links (or the start links until one
// is accepted); it and the listener are guarded by one mutex, and the listener is called
// outside it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace orvi::platform {
class Environment;
}

namespace orvi::shell {

inline constexpr const char* kProgramScheme = "orvityping";

struct ParsedUrl {
    std::string scheme;      // lower case
    std::string normalized;  // the URL written back by the parser
};

// Parses an absolute URL of any scheme (libcurl's URL parser). Nothing when it is none.
std::optional<ParsedUrl> parse_url(std::string_view text);

class DeepLinks {
public:
    // Receives the JSON array text of the new links, e.g. ["orvityping://auth/callback?code=1"].
    using Listener = std::function<void(const std::string& payload)>;

    // `start_args` is the first start's argument list, program path first.
    DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& start_args);

    const std::vector<std::string>& schemes() const { return schemes_; }
    bool is_registered_scheme(std::string_view scheme) const;

    // Links the process was started with (none unless its list passed the rule above).
    std::optional<std::vector<std::string>> start_urls() const;
    // The current links: the latest accepted ones, else the start links.
    std::optional<std::vector<std::string>> current() const;

    void set_listener(Listener listener);

    // Applies the rule above to a later start's argument list. Answers whether it was taken.
    bool handle_arguments(const std::vector<std::string>& args);

private:
    std::optional<std::string> link_in(const std::vector<std::string>& args) const;

    std::vector<std::string> schemes_;
    std::optional<std::vector<std::string>> start_urls_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
    Listener listener_;
};

// Registers a URL scheme for the current user so that the desktop starts `executable`
// with the link as its one argument.
class UrlSchemeRegistrar {
public:
    virtual ~UrlSchemeRegistrar() = default;
    virtual Status register_scheme(std::string_view scheme, const std::filesystem::path& executable) = 0;
};

// The Exec line's command: the executable as one quoted argument (Desktop Entry rules:
// `"` `` ` `` `$` `\` escaped inside the quotes, then the string escapes applied, "%"
// doubled) followed by " %u". Error for paths that are not valid UTF-8 or hold control
// characters.
Result<std::string> desktop_exec_line(const std::filesystem::path& executable);
// The whole desktop entry for `scheme`.
Result<std::string> scheme_handler_entry(std::string_view scheme, const std::filesystem::path& executable);
// "de.orvi.typing-{scheme}.desktop"
std::string scheme_handler_file_name(std::string_view scheme);

// Runs the desktop's default-handler tool for a written entry; the real one runs
// `xdg-mime default <entry> x-scheme-handler/<scheme>`.
using DefaultHandlerSetter = std::function<Status(const std::string& entry_file_name, std::string_view scheme)>;
Status run_xdg_mime_default(const std::string& entry_file_name, std::string_view scheme);

// Runs a default-handler setter on a thread of its own, so that a start does not wait for the
// desktop's tool; a failure is handed to `on_failure` on that thread. A second call waits for
// the first to end. The destructor waits for a running setter.
class BackgroundHandlerSetter {
public:
    BackgroundHandlerSetter(DefaultHandlerSetter set, std::function<void(const std::string& failure)> on_failure);
    ~BackgroundHandlerSetter();
    BackgroundHandlerSetter(const BackgroundHandlerSetter&) = delete;
    BackgroundHandlerSetter& operator=(const BackgroundHandlerSetter&) = delete;
    // Starts the setter and succeeds at once; fails only when no thread can be started.
    Status operator()(const std::string& entry_file_name, std::string_view scheme);
    // Waits for a running setter.
    void wait();

private:
    DefaultHandlerSetter set_;
    std::function<void(const std::string&)> on_failure_;
    std::mutex mutex_;
    std::thread worker_;
};

// Writes the entry to $XDG_DATA_HOME/applications (default ~/.local/share/applications),
// replacing an older one atomically, then calls the setter.
class DesktopEntrySchemeRegistrar final : public UrlSchemeRegistrar {
public:
    DesktopEntrySchemeRegistrar(const platform::Environment& env, DefaultHandlerSetter set_default);
    Status register_scheme(std::string_view scheme, const std::filesystem::path& executable) override;
    // The folder entries go to. Error when neither XDG_DATA_HOME nor HOME is usable.
    Result<std::filesystem::path> applications_folder() const;

private:
    const platform::Environment& env_;
    DefaultHandlerSetter set_default_;
};

// Remembers registrations; fails with a given text while told to.
class SimulatedUrlSchemeRegistrar final : public UrlSchemeRegistrar {
public:
    Status register_scheme(std::string_view scheme, const std::filesystem::path& executable) override;
    void fail_with(std::optional<std::string> error);
    // Scheme (lower case) -> executable of its latest registration.
    std::map<std::string, std::filesystem::path> registrations() const;
    int calls() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::map<std::string, std::filesystem::path> registrations_;
    int calls_ = 0;
};

}  // namespace orvi::shell
