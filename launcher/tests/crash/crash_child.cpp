// A process that installs the crash hook, leaves some state behind and then dies
// the way its argument says, for the crash tests to look at from outside.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/env_settings.hpp"
#include "crash/client.hpp"
#include "crash/context.hpp"
#include "crash/hook.hpp"
#include "crash/ring.hpp"
#include "log/log.hpp"
#include "log/pipeline.hpp"

namespace {

// Deep enough to run off any stack; the array keeps each frame large and alive.
int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvantis;
    if (argc < 2) return 2;
    const std::string_view how = argv[1];
    crash::install_crash_hook();
    log::install_global(std::make_unique<log::Pipeline>(log::LevelFilter(log::Level::info),
                                                        std::vector<log::Output>{&crash::ring_record_event, &log::breadcrumb_layer}));
    crash::set_report_channel("beta");
    crash::set_user_id_hash("alice@example.com");
    // With a DSN the crash is also sent to the crash-report service.
    auto client = crash::start_crash_client_step(LauncherSettings{}, "beta", sentry_dsn());
    log::info("corvantis_launcher_lib", "signing in from /home/alice/profile",
              {{"session_token", "tok-123"}, {"sku", "moonharbor"}});

    if (how == "segv") {
        volatile int* p = nullptr;
        *p = 1;
    } else if (how == "overflow") {
        return recurse(0);
    } else if (how == "abort") {
        std::abort();
    } else if (how == "exception") {
        throw std::runtime_error("boom in /home/alice/data");
    } else if (how == "panic") {
        crash::panic("cannot derive telemetry ingest url from x: bad");
    }
    return 3;
}
