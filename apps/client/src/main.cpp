// The process entry of Quirn Support: the desktop application, or one headless mode chosen on the command line.
#include "quirn/app/cli.hpp"
#include "quirn/app/assets.hpp"
#include "quirn/app/desktop.hpp"
#include "quirn/base/async/runtime.hpp"
#include "quirn/platform/gtk_shell.hpp"
#include "quirn/platform/open_files.hpp"
#include "quirn/host/device.hpp"
#include "quirn/service/win_service.hpp"
#include "quirn/updater/check.hpp"
#include "quirn/updater/replace.hpp"
#include "quirn/updater/staging.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The page assets are assembled on a thread of its own with a large stack, so the main thread stays free for the
// event loop.
quirn::shell::AppContext assemble_app_context() {
    struct Job {
        quirn::shell::AppContext context;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            static_cast<Job*>(arg)->context = quirn::app::embedded_app_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "failed to start the thread that assembles the application context\n");
        std::abort();
    }
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

int run_desktop(const quirn::app::CommandLine& cli) {
    quirn::platform::raise_open_file_limit_at_start();
    quirn::async::Runtime runtime;
    const quirn::shell::AppContext context = assemble_app_context();
    quirn::app::Application::Options options;
    options.tray_icon_png = context.icon_png;
    options.blocking_pool = &runtime.blocking_pool();
    options.check_for_update = [pool = &runtime.blocking_pool()](std::string relay_url) {
        return quirn::updater::check_for_update(std::move(relay_url), *pool);
    };
    options.install.check_install_location_writable = [] { return quirn::updater::check_install_location_writable(); };
    options.install.download_and_stage_update = [pool = &runtime.blocking_pool()](
                                                    quirn::updater::AvailableUpdate update,
                                                    quirn::updater::DownloadProgress progress) {
        return quirn::updater::download_and_stage_update(std::move(update), std::move(progress), *pool);
    };
    options.install.apply_prepared_update_and_relaunch = quirn::updater::apply_prepared_update_and_relaunch;
    options.install.blocking_pool = &runtime.blocking_pool();
    quirn::controller::ControllerOptions controller_options;
    controller_options.blocking_pool = &runtime.blocking_pool();
    controller_options.secure_attention = [] { return quirn::win_service::trigger_secure_attention_sequence(); };
    auto app = quirn::app::build_desktop_application(cli, quirn::config::load_client_config(),
                                                     quirn::app::default_relay_url(), runtime.executor(),
                                                     std::move(options), controller_options);
    const int code = quirn::shell::run_gtk_shell(context, app->handlers());
    app->detach_shell();
    runtime.stop();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    quirn::app::init_logging();
    // Leftovers of an earlier self-update (the previous bundle, stale work folders), in every mode.
    quirn::updater::cleanup_old_update_artifacts();

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const quirn::app::CommandLine cli = quirn::app::scan_command_line(args);
    if (cli.device_id) quirn::device::set_device_id_override(*cli.device_id);

    if (cli.mode != quirn::app::Mode::None) return quirn::app::dispatch_headless_mode(cli);
    return run_desktop(cli);
}
