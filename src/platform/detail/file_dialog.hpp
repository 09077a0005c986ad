// The system's open-file and save-file dialogs. The desktop backend supplies GTK's chooser
// (shown on the main thread); the headless backend has none and answers "no path". Cancelling
// and any dialog failure are "no path" as well.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvi::platform {

struct FileDialogFilter {
    std::string label;
    std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
    std::vector<FileDialogFilter> filters;
    // Save dialogs: the proposed file name.
    std::string suggested_name;
    bool save = false;
};

// Appends one filter to a dialog description, copying the texts.
inline void new_file_dialog_filter(FileDialogRequest& dialog, std::string label, std::vector<std::string> extensions) {
    dialog.filters.push_back(FileDialogFilter{std::move(label), std::move(extensions)});
}

class FileDialog {
public:
    virtual ~FileDialog() = default;
    virtual std::optional<std::string> pick_file(const FileDialogRequest& request) = 0;
    virtual std::optional<std::string> save_file(const FileDialogRequest& request) = 0;
};

class HeadlessFileDialog final : public FileDialog {
public:
    std::optional<std::string> pick_file(const FileDialogRequest&) override { return std::nullopt; }
    std::optional<std::string> save_file(const FileDialogRequest&) override { return std::nullopt; }
};

// Answers the queued choices in order (nothing once they run out) and keeps the requests, for
// both kinds of dialog.
class SimulatedFileDialog final : public FileDialog {
public:
    void queue(std::optional<std::string> choice) {
        std::lock_guard<std::mutex> lk(mutex_);
        choices_.push_back(std::move(choice));
    }
    std::optional<std::string> pick_file(const FileDialogRequest& request) override { return answer(request); }
    std::optional<std::string> save_file(const FileDialogRequest& request) override {
        FileDialogRequest saved = request;
        saved.save = true;
        return answer(saved);
    }
    std::vector<FileDialogRequest> requests() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return requests_;
    }

private:
    std::optional<std::string> answer(const FileDialogRequest& request) {
        std::lock_guard<std::mutex> lk(mutex_);
        requests_.push_back(request);
        if (choices_.empty()) return std::nullopt;
        auto choice = std::move(choices_.front());
        choices_.erase(choices_.begin());
        return choice;
    }

    mutable std::mutex mutex_;
    std::vector<std::optional<std::string>> choices_;
    std::vector<FileDialogRequest> requests_;
};

}  // namespace orvi::platform
