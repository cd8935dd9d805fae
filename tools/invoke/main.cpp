// invoke: builds the launcher's state as the start-up does, with the session
// token kept in memory, and calls one command through the real dispatch.
//
//   invoke [--pick DIR | --pick-cancel] NAME [ARGS]
//
// ARGS is the JSON object of named arguments ({} when left out). There is no
// window, so the folder picker answers DIR, or a cancel, or (with neither)
// closes without an answer.
//
// Prints the answer or the error as one line of JSON on standard output and exits
// 0 for an answer, 1 for an error (including an unknown command), 2 when the
// call could not be made. Events the command emits go to standard error, one
// "event NAME PAYLOAD" line each.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commands/mod.hpp"
#include "config/env_settings.hpp"
#include "log/init.hpp"
#include "platform/main_loop.hpp"
#include "platform/opener.hpp"
#include "state/app_state.hpp"
#include "support/runtime.hpp"

namespace {

using namespace corvantis;

class StderrEventSink final : public EventSink {
public:
    std::expected<void, std::string> emit(std::string_view event_name, json::Value payload) override {
        const std::string line = "event " + std::string(event_name) + " " + json::write_compact(payload) + "\n";
        std::fputs(line.c_str(), stderr);
        return {};
    }
};

// Answers every request with the one answer given on the command line.
class FixedFolderPicker final : public FolderPicker {
public:
    explicit FixedFolderPicker(std::optional<FolderPickAnswer> answer) : answer_(std::move(answer)) {}
    void pick_folder(Reply reply) override {
        if (answer_) reply(*answer_);
    }

private:
    std::optional<FolderPickAnswer> answer_;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "invoke: %s\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: invoke [--pick DIR | --pick-cancel] NAME [ARGS-JSON-OBJECT]";
    std::optional<FolderPickAnswer> pick;
    int next = 1;
    if (next < argc && std::string_view(argv[next]) == "--pick") {
        if (next + 1 >= argc) return fail(kUsage);
        pick = folder_pick::Picked{argv[next + 1]};
        next += 2;
    } else if (next < argc && std::string_view(argv[next]) == "--pick-cancel") {
        pick = folder_pick::Cancelled{};
        next += 1;
    }
    if (argc - next < 1 || argc - next > 2) return fail(kUsage);
    const std::string_view name = argv[next];
    auto args = json::parse(argc - next == 2 ? argv[next + 1] : "{}");
    if (!args) return fail("arguments are not JSON: " + args.error().message());
    if (!args->is_object()) return fail("arguments must be a JSON object");

    // The credential store is never touched: tests and tools seed the token
    // through CORVANTIS_SESSION_TOKEN instead.
    ::setenv("CORVANTIS_SESSION_STORE", "memory", 1);
    const auto log_guard = log::init_logging();

    auto urls = read_start_urls();
    if (!urls) return fail(urls.error());
    auto state = build_app_state(std::move(*urls), launcher_channel());
    if (!state) return fail(state.error());
    auto bodies = builtin_command_bodies();
    if (!bodies) return fail(bodies.error());

    Runtime runtime;
    PlainMainLoop loop;
    StderrEventSink events;
    GioOpener opener;
    FixedFolderPicker picker(std::move(pick));
    // No window here, so nothing to focus.
    Dispatcher dispatcher(std::move(*bodies), std::move(*state),
                          AppHandle{.main_loop = &loop, .events = &events, .opener = &opener, .folder_picker = &picker},
                          runtime);
    const CommandReply reply = call_command(dispatcher, loop, name, *args);

    std::fputs((reply.json + "\n").c_str(), stdout);
    std::fflush(stdout);
    return reply.ok ? 0 : 1;
}
