#include "lib.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "commands/mod.hpp"
#include "config/dirs.hpp"
#include "config/env_settings.hpp"
#include "config/settings.hpp"
#include "crash/client.hpp"
#include "crash/context.hpp"
#include "crash/hook.hpp"
#include "crash/page_bridge.hpp"
#include "crash/upload.hpp"
#include "exit_deadline.hpp"
#include "game_link/deeplink.hpp"
#include "hardware.hpp"
#include "log/init.hpp"
#include "log/log.hpp"
#include "platform/opener.hpp"
#include "platform/webview_shell.hpp"
#include "state/app_state.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"
#include "telemetry/mod.hpp"
#include "ui/app_context.hpp"
#include "ui/assets.hpp"

namespace corvantis {
namespace {

constexpr std::string_view kTarget = "corvantis_launcher_lib";
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
// From the end of the event loop to the end of the process, whatever the network
// does: the telemetry flush's two 2-second deadlines, then about a second for what
// was cancelled to wind down.
constexpr std::chrono::seconds kExitBudget{5};
// Crash reports queued by then (a page error just before the close, say) have been
// going out beside the telemetry flush; the transport gets until this long after
// the loop to finish, which leaves the budget's last second for the wind-down.
constexpr std::chrono::seconds kCrashFlushBudget{4};

// A start-up failure that leaves the launcher unusable: the ERROR line, then the
// crash hook's path (crash file first), which ends in the handler below.
[[noreturn]] void fatal(std::string_view message) {
    log::error(kTarget, message);
    crash::panic(message);
}

// The last handler of a fatal stop or an uncaught exception, under the crash
// hook's: the log written out, exit status 101.
void install_exit_handler() {
    std::set_terminate([] {
        log::flush_log_file();
        std::fflush(stderr);
        std::_Exit(101);
    });
}

// `build_app_context` on its own thread with an 8 MiB stack, waited for.
ui::AppContext build_context_on_big_stack(const ui::AssetTable& assets) {
    struct Job {
        const ui::AssetTable* assets;
        std::optional<ui::AppContext> context;
        std::string error;
    } job{&assets, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            try {
                auto built = ui::build_app_context(*j->assets);
                if (built) {
                    j->context.emplace(std::move(*built));
                } else {
                    j->error = built.error();
                }
            } catch (const std::exception& e) {
                j->error = e.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "failed to create the application context: %s\n", job.error.c_str());
        std::exit(101);
    }
    return std::move(*job.context);
}

// The set-up step, once the window exists.
void setup_app(AppState& state, const AppHandle& app, platform::WebviewShell& shell, Runtime& runtime) {
    crash::start_crash_upload_step(runtime.executor(), load_settings(), state.cdn_url, state.session_store);
    telemetry::start_telemetry_step(runtime.executor(), load_settings(), state.cdn_url);

    telemetry::track_event(telemetry::TelemetryEventKind::gpu_probe, std::nullopt,
                           hardware_telemetry_props(cached_gpu_report()));

    shell.listen("deep-link://new-url", [app](std::string_view payload) { on_deep_link_event(app, payload); });
}

// After the exit flush: nothing that still runs may hold the process. The tasks
// stop where they wait first, so an operation cut short here tidies nothing up and
// resumes at the next start, as after a kill; then every blocking job still
// running is told to end.
void end_remaining_work(Runtime& runtime, AppState& state) {
    runtime.stop_tasks();
    if (auto slot = state.install_slot.lock()) {
        if (auto& active = **slot) active->cancel_flag->store(true);
    }
    http::cancel_all_transfers();
    crash::stop_crash_upload();
}

}  // namespace

void end_run(Runtime& runtime, AppState& state, std::chrono::steady_clock::time_point loop_end) {
    runtime.block_on(telemetry::flush_telemetry_on_exit());
    // Before the transfers are cancelled: a cancelled send is a lost report.
    const auto crash_wait = loop_end + kCrashFlushBudget - std::chrono::steady_clock::now();
    crash::flush_crash_client(
        std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(crash_wait)));
    end_remaining_work(runtime, state);
    runtime.shutdown();
}

bool close_prevented(AppState* state) {
    if (state == nullptr) return false;
    auto session = state->game_session.lock();
    if (!session) return false;
    return (*session)->is_running();
}

std::optional<std::string> deep_link_of_second_start(std::span<const std::string> args, std::string_view scheme) {
    if (args.size() != 2) return std::nullopt;
    const auto url = Url::parse(args[1]);
    if (!url || url->scheme() != scheme) return std::nullopt;
    return args[1];
}

std::optional<std::filesystem::path> menu_folder(std::string_view id) {
    if (id == "view_crashes") return dirs::crash_dir();
    if (id == "view_logs") return dirs::log_dir();
    return std::nullopt;
}

int run(int argc, char** argv) {
    auto log_guard = log::init_logging();
    // Armed when the loop ends; the last thing run() gives up.
    std::optional<ExitDeadline> exit_deadline;
    install_exit_handler();
    crash::install_crash_hook();
    log::info(kTarget, "launcher starting", {{"version", std::string_view(kLauncherVersion)}});

    // Before the crash-report client: a URL setting that stops the start-up stops it
    // before anything reports on the run.
    auto urls = read_start_urls();
    if (!urls) fatal(urls.error());
    const std::string channel = launcher_channel();
    crash::set_report_channel(channel);

    // A DSN the client cannot use is a warning and no client, never a stop.
    const auto crash_client = crash::start_crash_client_step(load_settings(), channel, sentry_dsn());

    auto state = build_app_state(std::move(*urls), channel);
    if (!state) fatal(state.error());

    bool automation = false;
    if constexpr (!kReleaseBuild) {
        for (int i = 1; i < argc; ++i) {
            if (std::string_view(argv[i]) == "--automation") automation = true;
        }
    }

    Runtime runtime;
    GioOpener opener;
    const ui::AppContext context = build_context_on_big_stack(ui::builtin_assets());
    std::unique_ptr<Dispatcher> dispatcher;
    AppHandle app;

    platform::ShellHooks hooks;
    platform::WebviewShell* shell_ptr = nullptr;
    hooks.on_second_instance = [&](std::vector<std::string> args, std::string) {
        if (auto url = deep_link_of_second_start(args, ui::kDeepLinkScheme)) {
            json::Value payload = json::Value::array();
            payload.push_back(*url);
            shell_ptr->emit("deep-link://new-url", std::move(payload));
        }
        app.focus_main_window();
    };
    hooks.on_menu_event = [&](std::string_view id) {
        if (const auto folder = menu_folder(id)) (void)open_folder(app, *folder);
    };
    hooks.on_close_requested = [&] { return close_prevented(state->get()); };
    hooks.setup = [&] { setup_app(**state, app, *shell_ptr, runtime); };

    platform::WebviewShell shell(context, opener, std::move(hooks), platform::ShellOptions{automation, {}});
    shell_ptr = &shell;
    app.main_loop = &shell.main_loop();
    app.events = &shell.events();
    app.opener = &opener;
    app.folder_picker = &shell.folder_picker();
    app.focus_window = [&shell] { shell.focus_main_window(); };
    app.minimize_window = [&shell] { shell.minimize_main_window(); };

    auto bodies = builtin_command_bodies();
    if (!bodies) fatal("failed to build the application: " + bodies.error());
    dispatcher = std::make_unique<Dispatcher>(std::move(*bodies), *state, app, runtime);
    shell.set_dispatcher(dispatcher.get());
    // Only while the crash-report client runs: the page reports its own errors to it.
    shell.add_plugin(crash::crash_bridge_plugin(crash_client, ui::builtin_crash_bridge_script()));

    const int status = shell.run(argc, argv);

    // The loop has ended: the process ends within the budget, whatever the network does.
    exit_deadline.emplace(kExitBudget, status);
    end_run(runtime, **state, std::chrono::steady_clock::now());
    return status;
}

}  // namespace corvantis
