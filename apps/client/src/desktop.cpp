/*
 * Builds the desktop Application from the command line and the loaded settings. It resolves the
 * start values, creates the session controller wired to an update-trigger channel, and bundles the
 * controller, the update state and the shared settings into the runtime the Application is created
 * with.
 */
#include "quirn/app/desktop.hpp"

#include "quirn/session/controller.hpp"

#include <fmt/format.h>

namespace quirn::app {

std::shared_ptr<Application> build_desktop_application(const CommandLine& cli, config::ClientConfig loaded,
                                                       std::string_view fallback_relay_url,
                                                       boost::asio::any_io_executor executor,
                                                       Application::Options options,
                                                       controller::ControllerOptions controller_options) {
    DesktopStart values = desktop_start_values(cli, std::move(loaded), fallback_relay_url);

    controller::SupportController controller(values.relay_url, values.read_only, std::move(controller_options));
    // The controller keeps the sending end, and the receiving end goes to Application::create.
    auto [trigger_tx, trigger_rx] = async::make_mpsc<tunnel::Signal>(controller::kUpdateTriggerCapacity);
    controller.set_update_trigger_sender(std::move(trigger_tx));
    if (cli.just_updated)
        controller.push_log(state::LogLevel::Info, fmt::format("Erfolgreich auf v{} aktualisiert", *cli.just_updated));

    StartValues start;
    start.relay_url = values.relay_url;
    start.read_only = values.read_only;
    // These are read after the command-line overrides have been written into the shared settings.
    start.auto_accept = values.shared_config.auto_accept;
    start.audio_enabled = values.shared_config.audio_enabled;
    start.just_updated = cli.just_updated;

    // The shared settings are moved out last, after start has copied what it needs from them.
    AppRuntime rt{std::move(controller), UpdaterHandle(start_update_state(cli.just_updated)),
                  std::make_shared<SharedConfig>(std::move(values.shared_config))};
    return Application::create(std::move(rt), std::move(start), std::move(executor), std::move(trigger_rx),
                               std::move(options));
}

}  // namespace quirn::app
