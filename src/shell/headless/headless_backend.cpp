// The headless backend: the headless shell, a modelled tray icon, no notification service and
// no file dialogs.
#include "shell/detail/backend.hpp"
#include "shell/headless/detail/headless_shell.hpp"

namespace orvi::shell {
namespace {

class HeadlessBackend final : public Backend {
public:
    explicit HeadlessBackend(const BackendConfig& config)
        : shell_(HeadlessShellConfig{config.web_root, config.random}),
          dialogs_(std::make_shared<platform::HeadlessFileDialog>()) {}

    std::string_view name() const override { return "headless"; }
    Shell& shell() override { return shell_; }
    Status start() override { return shell_.start(); }
    void set_shell_command_handler(InvokeHandler handler) override { shell_.set_shell_command_handler(std::move(handler)); }
    Tray& tray() override { return tray_; }
    platform::Notifier& notifier() override { return notifier_; }
    std::shared_ptr<platform::FileDialog> file_dialog() override { return dialogs_; }
    // False even after the tray is used, because tray_ is only a model and puts no icon on a
    // screen.
    bool tray_shown() const override { return false; }

private:
    HeadlessShell shell_;
    SimulatedTray tray_;
    platform::UnavailableNotifier notifier_;
    std::shared_ptr<platform::FileDialog> dialogs_;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend(const BackendConfig& config) {
    return std::make_unique<HeadlessBackend>(config);
}

}  // namespace orvi::shell
