/*
 * Keeps the table of known local models and answers what depends on it: texts for an id, package
 * paths, install checks and the language to use. It also writes and reads the saved state as JSON.
 * Rows are looked up by position as well as by id text, so the table must stay in the numeric
 * order of LocalModelId. Lookups hand out pointers into the table, and replacing or restoring it
 * swaps its contents, so a pointer must not be kept across such a change.
 */
#include "local_models/detail/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"

namespace orvi::local_models {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 99> kWhisperLanguages = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};

// The 99 shared codes fill indexes 0 to 98 and "yue" takes the last slot. If kWhisperLanguages
// grows, both the array size and this index have to follow.
constexpr std::array<std::string_view, 100> kWhisperLargeLanguages = [] {
    std::array<std::string_view, 100> out{};
    for (std::size_t i = 0; i < kWhisperLanguages.size(); ++i) out[i] = kWhisperLanguages[i];
    out[99] = "yue";
    return out;
}();

constexpr std::array<std::string_view, 25> kEuropeanLanguages = {
    "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "ru", "sk", "sl", "es", "sv", "uk"};

constexpr std::array<std::string_view, 4> kCanaryLanguages = {"de", "en", "es", "fr"};

// Builds fresh rows on each call, so restore_catalog gets the built-in values back whatever was
// changed before.
std::vector<LocalModelSpec> built_in_catalog() {
    auto list = [](auto codes) { return std::vector<std::string>(codes.begin(), codes.end()); };
    return {
    {"orvi-models/whisper-small-gguf", "a2073177cb69bd74b9ca9460b852d17fbfd5d68c", "whisper-small-Q4_K_M.gguf",
     "b204d2005a3e5d4fe6153bd61e5e8b32e757ff7b017ac8f61c6f051c2f80e939", list(kWhisperLanguages), 171630656,
     LocalModelId::WhisperSmall, true},
    {"orvi-models/canary-180m-flash-gguf", "b147f9dc52b59f0998e410540a84727bd86457fd", "canary-180m-flash-Q8_0.gguf",
     "e13c7f5d0952b056a027cfffec13e3a3a134d1608babed24f983568f141e297c", list(kCanaryLanguages), 218447552,
     LocalModelId::Canary180mFlash, false},
    {"orvi-models/parakeet-tdt-0.6b-v3-gguf", "85ac09ea12fc4b1112fa76810059364bc6adc9de",
     "parakeet-tdt-0.6b-v3-Q8_0.gguf", "5859f77944efcd8eafa23a6350731960b2b55b2203df51f319665c807d802cc7",
     list(kEuropeanLanguages), 739508576, LocalModelId::ParakeetTdt06bV3, true},
    {"orvi-models/whisper-large-v3-gguf", "e3e29bee6389c7da4a141406f07bb80ddac5337c", "whisper-large-v3-Q5_K_M.gguf",
     "6053d0fd69a0fd48b8fea5ea7a52b9e0cde389343566fa30e453a1b2b258dc38", list(kWhisperLargeLanguages), 1161143008,
     LocalModelId::WhisperLargeV3, true},
    };
}

std::vector<LocalModelSpec>& table() {
    // A local static is built on first use, so callers do not depend on the initialization order
    // of other globals.
    static std::vector<LocalModelSpec> rows = built_in_catalog();
    return rows;
}


}  // namespace

// The text is more than a label: it names the package folder and is the key in the saved state.
// Changing one would leave installed packages unfound and make a saved selection unknown.
std::string_view model_id_text(LocalModelId id) {
    switch (id) {
        case LocalModelId::WhisperSmall: return "whisper-small";
        case LocalModelId::Canary180mFlash: return "canary-180m-flash";
        case LocalModelId::ParakeetTdt06bV3: return "parakeet-tdt-0.6b-v3";
        case LocalModelId::WhisperLargeV3: return "whisper-large-v3";
    }
    return "";
}

std::string_view expected_family(LocalModelId id) {
    switch (id) {
        case LocalModelId::Canary180mFlash: return "canary";
        case LocalModelId::ParakeetTdt06bV3: return "parakeet";
        default: return "whisper";
    }
}

std::string_view model_tier(LocalModelId id) {
    switch (id) {
        case LocalModelId::Canary180mFlash: return "small";
        case LocalModelId::ParakeetTdt06bV3: return "medium";
        case LocalModelId::WhisperLargeV3: return "large";
        default: return "";
    }
}

std::span<const LocalModelSpec> catalog() { return table(); }
// Leaves out the first row, which is WhisperSmall, so this too rests on the row order.
std::span<const LocalModelSpec> offered_models() { return std::span<const LocalModelSpec>(table()).subspan(1); }
const LocalModelSpec& spec_of(LocalModelId id) { return table()[static_cast<std::size_t>(id)]; }

// Changes the row in place: pointers to it stay valid and see the new values, while repository and
// revision keep theirs.
void override_catalog_file(LocalModelId id, std::string file, std::uint64_t size_bytes, std::string sha256) {
    LocalModelSpec& row = table()[static_cast<std::size_t>(id)];
    row.file = std::move(file);
    row.size_bytes = size_bytes;
    row.sha256 = std::move(sha256);
}

void restore_catalog() { table() = built_in_catalog(); }

namespace {

// A name that stays one component of a path: no separators, not "." or "..".
bool plain_name(std::string_view name) {
    // The NUL test is needed because the path reaches the system calls as a C string, which would
    // end at that character and name another file.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool lower_hex_digest(std::string_view text) {
    // Upper case is refused because the digest is later compared as text with the lower-case
    // output of hash_model_file.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A repository path of the hub: owner/name in letters, digits, ".", "_" and "-".
bool repository_path(std::string_view text) {
    // Two dots are refused wherever they stand, so "a..b/c" fails as well as "../c".
    if (text.empty() || text.front() == '/' || text.back() == '/' || text.find("..") != std::string_view::npos) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '/';
    });
}

}  // namespace

// Edits a copy and puts it in place at the end, so a bad entry leaves the table as it was, even
// when earlier entries were good. Entries can change known rows but not add new ones. Rows not
// named and optional keys left out keep their current values, and a later entry for the same id
// overwrites what an earlier one set.
Status replace_catalog_rows(std::string_view json_text) {
    auto parsed = json::parse_strict(json_text);
    if (!parsed) return fail("the catalogue is no JSON: " + parsed.error());
    if (!parsed->is_array()) return fail("the catalogue must be a list of entries");
    std::vector<LocalModelSpec> rows = table();
    for (const Json& entry : *parsed) {
        if (!entry.is_object()) return fail("a catalogue entry must be an object");
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = entry.find(key);
            if (it == entry.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        const auto id = text("id");
        if (!id) return fail("a catalogue entry needs an id");
        auto it = std::find_if(rows.begin(), rows.end(), [&](const LocalModelSpec& row) { return model_id_text(row.id) == *id; });
        if (it == rows.end()) return fail("Unbekanntes lokales Modell: " + *id);
        LocalModelSpec& row = *it;
        const auto file = text("file");
        const auto sha256 = text("sha256");
        const auto bytes = entry.find("bytes");
        if (!file || !plain_name(*file)) return fail(*id + ": the file must be a plain file name");
        if (!sha256 || !lower_hex_digest(*sha256)) return fail(*id + ": sha256 must be 64 lower-case hexadecimal digits");
        if (bytes == entry.end() || json::number_kind(*bytes) != json::NumberKind::Unsigned || bytes->get<std::uint64_t>() == 0) {
            return fail(*id + ": bytes must be a positive whole number");
        }
        row.file = *file;
        row.sha256 = *sha256;
        row.size_bytes = bytes->get<std::uint64_t>();
        if (entry.contains("repository")) {
            const auto repository = text("repository");
            if (!repository || !repository_path(*repository)) return fail(*id + ": the repository must be a hub path");
            row.repository = *repository;
        }
        if (entry.contains("revision")) {
            const auto revision = text("revision");
            if (!revision || !plain_name(*revision)) return fail(*id + ": the revision must be a plain folder name");
            row.revision = *revision;
        }
        if (entry.contains("languages")) {
            const Json& languages = entry["languages"];
            // An empty list is refused because resolve_local_language falls back to the first
            // code.
            if (!languages.is_array() || languages.empty()) return fail(*id + ": languages must be a list of codes");
            std::vector<std::string> codes;
            for (const Json& code : languages) {
                if (!code.is_string() || code.get<std::string>().empty()) return fail(*id + ": languages must be a list of codes");
                codes.push_back(code.get<std::string>());
            }
            row.languages = std::move(codes);
        }
        if (entry.contains("automaticLanguage")) {
            if (!entry["automaticLanguage"].is_boolean()) return fail(*id + ": automaticLanguage must be true or false");
            row.automatic_language = entry["automaticLanguage"].get<bool>();
        }
    }
    table() = std::move(rows);
    return {};
}

// Searches the whole table, so "whisper-small" is found here, while find_offered_model refuses it.
Result<const LocalModelSpec*> find_catalog_model(std::string_view id) {
    for (const auto& spec : table()) {
        if (model_id_text(spec.id) == id) return &spec;
    }
    return fail("Unbekanntes lokales Modell: " + std::string(id));
}

Result<const LocalModelSpec*> find_offered_model(std::string_view id) {
    for (const auto& spec : offered_models()) {
        if (model_id_text(spec.id) == id) return &spec;
    }
    return fail(std::string(id) + " wird auf diesem Gerät nicht angeboten");
}

// The revision is part of the path, so when a row gets another revision the older package no
// longer counts as installed.
fs::path package_dir(const fs::path& models_root, const LocalModelSpec& spec) {
    return models_root / std::string(model_id_text(spec.id)) / std::string(spec.revision);
}
fs::path package_file_path(const fs::path& models_root, const LocalModelSpec& spec) {
    return package_dir(models_root, spec) / std::string(spec.file);
}
// The partial file lies beside the final one under another name, so an unfinished download is not
// taken for the package, and remove_model_package deletes it along with the folder.
fs::path partial_download_path(const fs::path& models_root, const LocalModelSpec& spec) {
    return package_dir(models_root, spec) / (std::string(spec.file) + ".part");
}

// A cheap test by file type and exact size, without reading the contents; the hash is checked at
// activation.
bool is_package_installed(const fs::path& models_root, const LocalModelSpec& spec) {
    struct stat st{};
    if (::stat(package_file_path(models_root, spec).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == spec.size_bytes;
}

Status remove_model_package(const fs::path& models_root, const LocalModelSpec& spec) {
    const fs::path dir = package_dir(models_root, spec);
    std::error_code ec;
    // A missing folder counts as removed, so a repeated removal succeeds. symlink_status looks at
    // the link itself, so a link whose target is gone is still removed.
    if (const auto status = fs::symlink_status(dir, ec); ec || status.type() == fs::file_type::not_found) return {};
    fs::remove_all(dir, ec);
    if (ec) return fail("Modellpaket konnte nicht entfernt werden: " + files::os_error_text(ec));
    return {};
}

std::optional<std::uint64_t> file_mtime_seconds(const fs::path& path) {
    struct stat st{};
    // Times before the epoch are refused, since the cast to unsigned would turn -1 into a huge
    // number.
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

std::string persisted_state_json(const PersistedState& state) {
    OrderedJson out = OrderedJson::object();
    out["enabled"] = state.enabled;
    // No selection is written as null, which load_local_models_state reads the same as a missing
    // key.
    out["selectedModelId"] = state.selected_model_id ? OrderedJson(*state.selected_model_id) : OrderedJson();
    OrderedJson times = OrderedJson::object();
    for (const auto& [id, seconds] : state.verified_mtimes) times[id] = seconds;
    out["verifiedMtimes"] = std::move(times);
    return json::compact(out);
}

// Writes a temporary file in the same folder and renames it over the old one, so a failed write
// leaves the previous state readable. A leftover temporary file is truncated by the next save.
Status save_local_models_state(const fs::path& state_file, const PersistedState& state) {
    const std::string bytes = persisted_state_json(state);
    fs::path tmp = state_file;
    tmp.replace_extension("json.tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(files::os_error_text(errno));
    std::size_t done = 0;
    // write may take less than it was given: if 60 of 100 bytes go through, the next round starts
    // at offset 60 with 40 left.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(files::os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data has to be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(files::os_error_text(err));
    }
    if (::close(fd) != 0) return fail(files::os_error_text(errno));
    if (::rename(tmp.c_str(), state_file.c_str()) != 0) return fail(files::os_error_text(errno));
    return {};
}

Result<PersistedState> load_local_models_state(const fs::path& models_root) {
    if (auto made = files::create_folders(models_root); !made) {
        return fail("Lokaler Modellordner konnte nicht angelegt werden: " + made.error());
    }
    const fs::path file = models_root / kStateFileName;
    struct stat st{};
    // No file yet, as on a first start, gives the default state; a file that is there but
    // malformed is an error.
    if (::stat(file.c_str(), &st) != 0) return PersistedState{};
    ORVI_TRY(std::string text, files::read_file(file));
    auto parsed = json::parse_strict(text);
    constexpr const char* kInvalid = "Lokaler Modellzustand ist ungueltig: ";
    if (!parsed) return fail(kInvalid + parsed.error());
    const Json& doc = *parsed;
    if (!doc.is_object()) return fail(std::string(kInvalid) + "invalid type: " + json::describe_unexpected(doc) + ", expected struct PersistedState");
    PersistedState state;
    // enabled is the one required field; the other two may be missing.
    auto enabled = doc.find("enabled");
    if (enabled == doc.end()) return fail(std::string(kInvalid) + "missing field `enabled`");
    if (!enabled->is_boolean()) return fail(std::string(kInvalid) + "invalid type: " + json::describe_unexpected(*enabled) + ", expected a boolean");
    state.enabled = enabled->get<bool>();
    if (auto sel = doc.find("selectedModelId"); sel != doc.end() && !sel->is_null()) {
        if (!sel->is_string()) return fail(std::string(kInvalid) + "invalid type: " + json::describe_unexpected(*sel) + ", expected a string");
        state.selected_model_id = sel->get<std::string>();
    }
    if (auto times = doc.find("verifiedMtimes"); times != doc.end()) {
        if (!times->is_object()) return fail(std::string(kInvalid) + "invalid type: " + json::describe_unexpected(*times) + ", expected a map");
        for (const auto& [id, value] : times->items()) {
            if (json::number_kind(value) != json::NumberKind::Unsigned) {
                return fail(std::string(kInvalid) + "invalid type: " + json::describe_unexpected(value) + ", expected u64");
            }
            state.verified_mtimes[id] = value.get<std::uint64_t>();
        }
    }
    // The saved selection must name a catalogue model; the ids in verifiedMtimes are not looked
    // up.
    if (state.selected_model_id) {
        ORVI_CHECK(find_catalog_model(*state.selected_model_id));
    }
    return state;
}

// Returns one code per call and leaves cursor behind its comma. With "de, auto,EN" the calls give
// "de" (cursor 3), then "EN" (cursor 12, "auto" skipped), then nullopt, because 12 is past the
// length of 11.
std::optional<std::string> next_explicit_language(std::string_view text, std::size_t& cursor) {
    while (cursor <= text.size()) {
        const std::size_t comma = text.find(',', cursor);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        std::string piece = unicode::trim_white_space(text.substr(cursor, end - cursor));
        cursor = end + 1;
        if (!piece.empty() && unicode::ascii_lower(piece) != "auto") return piece;
    }
    return std::nullopt;
}

// Follows the order of codes, not that of supported, and repeats duplicates: "de,de" yields "de"
// twice. The comparison is exact, so codes must be in lower case already.
std::optional<std::string> next_supported_language(const std::vector<std::string>& codes,
                                                   const std::vector<std::string>& supported, std::size_t& cursor) {
    while (cursor < codes.size()) {
        const std::string& code = codes[cursor++];
        if (std::find(supported.begin(), supported.end(), code) != supported.end()) return code;
    }
    return std::nullopt;
}

std::vector<std::string> requested_language_codes(std::string_view requested) {
    std::vector<std::string> out;
    std::size_t cursor = 0;
    while (auto code = next_explicit_language(requested, cursor)) out.push_back(unicode::ascii_lower(*code));
    return out;
}

// nullopt leaves the language open. With the built-in rows, "de,fr" gives nullopt for
// ParakeetTdt06bV3, which has automatic_language set, but "de" for Canary180mFlash, which has not.
// "de,xx" gives "de" for both, as one match remains.
std::optional<std::string> resolve_local_language(LocalModelId id, std::string_view requested) {
    const LocalModelSpec& spec = spec_of(id);
    const auto codes = requested_language_codes(requested);
    std::vector<std::string> matches;
    std::size_t cursor = 0;
    while (auto code = next_supported_language(codes, spec.languages, cursor)) matches.push_back(std::move(*code));
    if (codes.size() == 1 && matches.size() == 1) return matches.front();
    if (spec.automatic_language) {
        if (matches.size() == 1) return matches.front();
        return std::nullopt;
    }
    if (!matches.empty()) return matches.front();
    // With no match, a model without automatic language gets its first listed code: "it" on the
    // built-in Canary180mFlash row becomes "de".
    return std::string(spec.languages.front());
}

}  // namespace orvi::local_models
