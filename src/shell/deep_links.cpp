// Deep links and the x-scheme-handler desktop entry; see deep_links.hpp.
#include "shell/detail/deep_links.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fmt/core.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "platform/platform.hpp"
#include "http/url.hpp"

// Handed to posix_spawnp, so that xdg-mime runs with this process's environment.
extern char** environ;

namespace orvi::shell {
namespace {

using http::url_part;

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme_text(std::string_view scheme) {
    // The casts matter: the <cctype> functions are undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
    http::UrlHandle url = http::parse_absolute_url(text);
    if (!url) return std::nullopt;
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto normalized = url_part(url, CURLUPART_URL);
    if (!scheme || !normalized) return std::nullopt;
    return ParsedUrl{unicode::ascii_lower(*scheme), std::move(*normalized)};
}

DeepLinks::DeepLinks(std::vector<std::string> schemes, const std::vector<std::string>& start_args) {
    for (auto& scheme : schemes) schemes_.push_back(unicode::ascii_lower(scheme));
    // A link on the command line that started the program counts both as the start link and as the
    // current one. The listener is not called for it, as none can be set yet; it has to be fetched
    // through start_urls() or current().
    if (auto link = link_in(start_args)) start_urls_ = std::vector<std::string>{*link};
    current_ = start_urls_;
}

bool DeepLinks::is_registered_scheme(std::string_view scheme) const {
    const std::string lower = unicode::ascii_lower(scheme);
    return std::find(schemes_.begin(), schemes_.end(), lower) != schemes_.end();
}

// Needs no lock: the constructor fills start_urls_ and later links change current_ alone.
std::optional<std::vector<std::string>> DeepLinks::start_urls() const { return start_urls_; }

std::optional<std::vector<std::string>> DeepLinks::current() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return current_;
}

void DeepLinks::set_listener(Listener listener) {
    std::lock_guard<std::mutex> lk(mutex_);
    listener_ = std::move(listener);
}

std::optional<std::string> DeepLinks::link_in(const std::vector<std::string>& args) const {
    // Exactly the program name and one argument, the shape that the "%u" in the desktop entry
    // produces. With a further argument the command line is not taken for a link, even if it
    // contains one.
    if (args.size() != 2) return std::nullopt;
    auto url = parse_url(args[1]);
    if (!url || !is_registered_scheme(url->scheme)) return std::nullopt;
    return url->normalized;
}

bool DeepLinks::handle_arguments(const std::vector<std::string>& args) {
    auto link = link_in(args);
    if (!link) return false;
    // The listener is copied under the lock and called after it is released, so it can call
    // current() or set_listener() without waiting for itself. current_ is set first, so the
    // listener already finds the new link there.
    Listener listener;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        current_ = std::vector<std::string>{*link};
        listener = listener_;
    }
    // The listener receives JSON text, an array with the one link, not the bare URL.
    if (listener) listener(json::compact(Json::array({*link})));
    return true;
}

// Two layers of escaping, in this order. The path /opt/a$b/5% first becomes "/opt/a\$b/5%%" with
// its quotes, then the backslash doubles and the field code follows: "/opt/a\\$b/5%%" %u. The
// doubled percent sign keeps a path from being read as a field code; the final %u stands outside
// the quotes because it must be one.
Result<std::string> desktop_exec_line(const std::filesystem::path& executable) {
    const std::string& path = executable.native();
    if (!unicode::is_valid_utf8(path))
        return fail(fmt::format("executable path is not valid UTF-8: {}", unicode::sanitize_utf8(path)));
    std::string quoted = "\"";
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return fail(fmt::format("executable path holds a control character: {}", path));
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The string-value escape is applied on top of the quoting: every backslash doubles.
    std::string line;
    for (char c : quoted) {
        if (c == '\\') line += '\\';
        line += c;
    }
    return line + " %u";
}

std::string scheme_handler_file_name(std::string_view scheme) {
    return fmt::format("{}-{}.desktop", platform::kAppIdentifier, unicode::ascii_lower(scheme));
}

Result<std::string> scheme_handler_entry(std::string_view scheme, const std::filesystem::path& executable) {
    // The scheme goes into the entry's text unescaped. This check keeps out line breaks and
    // semicolons, which would start a new key or end the MIME type early.
    if (!is_scheme_text(scheme)) return fail(fmt::format("invalid URL scheme: {}", scheme));
    ORVI_TRY(std::string exec, desktop_exec_line(executable));
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Orvi Daruza\n"
        "Exec={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType=x-scheme-handler/{};\n",
        exec, unicode::ascii_lower(scheme));
}

// Runs xdg-mime and blocks until it exits; BackgroundHandlerSetter can move such a call off the
// caller's thread.
Status run_xdg_mime_default(const std::string& entry_file_name, std::string_view scheme) {
    std::vector<std::string> argv_text = {"xdg-mime", "default", entry_file_name,
                                          "x-scheme-handler/" + unicode::ascii_lower(scheme)};
    std::vector<char*> argv;
    // The pointers refer into argv_text, which must neither change nor go away before the spawn.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    platform::add_close_inherited_descriptors(&actions);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and need not set errno, unlike waitpid below.
    if (rc != 0) return fail(fmt::format("cannot run xdg-mime: {}", files::os_error_text(rc)));
    int status = 0;
    // A signal can interrupt the wait while the child still runs. Retrying on EINTR lets the child
    // be reaped and its real status be read.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("cannot wait for xdg-mime: {}", files::os_error_text(errno)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(fmt::format("xdg-mime failed with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return {};
}

BackgroundHandlerSetter::BackgroundHandlerSetter(DefaultHandlerSetter set,
                                                 std::function<void(const std::string&)> on_failure)
    : set_(std::move(set)), on_failure_(std::move(on_failure)) {}

// The worker uses set_ and on_failure_ through `this`, so it has to end before the members go.
BackgroundHandlerSetter::~BackgroundHandlerSetter() { wait(); }

void BackgroundHandlerSetter::wait() {
    // The lock is held during the join, and callers of operator() wait for it too. For that reason
    // set_ and on_failure_ must not call back into this object: the join would wait for a worker
    // that waits for the lock.
    std::lock_guard<std::mutex> lk(mutex_);
    if (worker_.joinable()) worker_.join();
}

Status BackgroundHandlerSetter::operator()(const std::string& entry_file_name, std::string_view scheme) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Joining the previous worker first keeps runs one at a time and in call order. It is also
    // required by the language: assigning to a std::thread that is still joinable ends the
    // program.
    if (worker_.joinable()) worker_.join();
    if (!set_) return {};
    try {
        // Name and scheme are copied into the thread, since the caller's string and view may be
        // gone before it runs. Success here means only that the thread started; a later failure
        // reaches on_failure_.
        worker_ = std::thread([this, name = entry_file_name, scheme = std::string(scheme)] {
            Status done = set_(name, scheme);
            if (!done.ok() && on_failure_) on_failure_(done.error());
        });
    } catch (const std::system_error& e) {
        return fail(fmt::format("cannot start the default-handler thread: {}", e.what()));
    }
    return {};
}

DesktopEntrySchemeRegistrar::DesktopEntrySchemeRegistrar(const platform::Environment& env,
                                                         DefaultHandlerSetter set_default)
    : env_(env), set_default_(std::move(set_default)) {}

Result<std::filesystem::path> DesktopEntrySchemeRegistrar::applications_folder() const {
    // A relative or empty XDG_DATA_HOME is passed over and HOME is tried. With HOME=/home/u alone
    // the result is /home/u/.local/share/applications.
    auto data_home = env_.get("XDG_DATA_HOME");
    if (data_home && !data_home->empty() && std::filesystem::path(*data_home).is_absolute())
        return std::filesystem::path(*data_home) / "applications";
    auto home = env_.get("HOME");
    if (home && !home->empty() && std::filesystem::path(*home).is_absolute())
        return std::filesystem::path(*home) / ".local" / "share" / "applications";
    return fail("neither XDG_DATA_HOME nor HOME names a folder for desktop entries");
}

Status DesktopEntrySchemeRegistrar::register_scheme(std::string_view scheme, const std::filesystem::path& executable) {
    // The entry's text is made before the disk is touched, so an invalid scheme or path leaves no
    // file behind. The file is written before set_default_ runs, because the handler is named by
    // that file. If set_default_ fails, the file stays.
    ORVI_TRY(std::string entry, scheme_handler_entry(scheme, executable));
    ORVI_TRY(std::filesystem::path folder, applications_folder());
    ORVI_CHECK(files::create_folders(folder));
    const std::string name = scheme_handler_file_name(scheme);
    ORVI_CHECK(files::write_atomic(folder / name, entry));
    if (set_default_) ORVI_CHECK(set_default_(name, scheme));
    return {};
}

Status SimulatedUrlSchemeRegistrar::register_scheme(std::string_view scheme, const std::filesystem::path& executable) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Failed calls count as well, but they leave registrations_ unchanged.
    ++calls_;
    if (error_) return fail(*error_);
    registrations_[unicode::ascii_lower(scheme)] = executable;
    return {};
}

void SimulatedUrlSchemeRegistrar::fail_with(std::optional<std::string> error) {
    std::lock_guard<std::mutex> lk(mutex_);
    error_ = std::move(error);
}

std::map<std::string, std::filesystem::path> SimulatedUrlSchemeRegistrar::registrations() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return registrations_;
}

int SimulatedUrlSchemeRegistrar::calls() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return calls_;
}

}  // namespace orvi::shell
