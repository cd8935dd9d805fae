/*
 * Tests the command table and the dispatcher that runs commands from it. The first tests read
 * arguments against real table entries and compare the exact error text, then check the table's
 * JSON form. The Dispatch fixture builds a Dispatcher over its own bodies, shared test state, a
 * plain main loop, a sink that drops events and a small runtime. Main bodies answer inside
 * invoke_handler before it returns. Task bodies run on the runtime, and their answer reaches the
 * callback on the loop's thread. call_command is used where a test needs only the final reply.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/mod.hpp"
#include "storage/memory_store.hpp"
#include "support/test_state.hpp"

using namespace corvantis;

namespace {

// Calls value() on the parse result, so a case whose JSON text does not parse throws and fails the
// test loudly.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Throws logic_error for a name the table lacks, so a misspelt case fails with the name instead of
// dereferencing null.
const CommandSpec& spec(std::string_view name) {
    const CommandSpec* found = find_command(name);
    if (found == nullptr) throw std::logic_error("no command " + std::string(name));
    return *found;
}

// One row of the argument table. An empty error means the arguments must be accepted; otherwise
// the whole error text must match exactly.
struct ArgCase {
    std::string_view command;
    std::string_view args;
    std::string_view error;  // empty: accepted
};

// Real entries of the table, so a wrong type or order in the table shows here too.
TEST(DispatchArgs, ErrorsAndAcceptedForms) {
    // The rows cover several rules. For u32, 4294967295 and 0 pass, while -1, 4294967296 and 1.5
    // fail. Null for a required key is a type error, not a missing key. Optional keys accept null
    // or absence. Enum variants are case-sensitive, so "DX11" fails like "dx12".
    const ArgCase cases[] = {
        {"log_frontend_error", R"({"message":"m","source":"s","column":1,"fatal":false})",
         "command log_frontend_error missing required key line"},
        {"log_frontend_error", R"({"message":"m","source":"s","line":null,"column":1,"fatal":false})",
         "invalid args `line` for command `log_frontend_error`: invalid type: null, expected u32"},
        {"log_frontend_error", R"({"message":"m","source":"s","line":-1,"column":1,"fatal":false})",
         "invalid args `line` for command `log_frontend_error`: invalid value: integer `-1`, expected u32"},
        {"log_frontend_error", R"({"message":"m","source":"s","line":4294967296,"column":1,"fatal":false})",
         "invalid args `line` for command `log_frontend_error`: invalid value: integer `4294967296`, expected u32"},
        {"log_frontend_error", R"({"message":"m","source":"s","line":1.5,"column":1,"fatal":false})",
         "invalid args `line` for command `log_frontend_error`: invalid type: floating point `1.5`, expected u32"},
        {"log_frontend_error", R"({"message":"m","source":"s","line":4294967295,"column":0,"fatal":true})", ""},
        {"log_frontend_error", R"({"message":"m","source":"s","line":1,"column":1,"stack":null,"fatal":false})", ""},
        // The first failing argument in table order is the one answered.
        {"log_frontend_error", R"({"line":"x","fatal":1})", "command log_frontend_error missing required key message"},
        {"log_frontend_error", R"({"message":"m","source":"s","line":1,"column":1,"stack":7})",
         "invalid args `stack` for command `log_frontend_error`: invalid type: integer `7`, expected a string"},
        {"set_crash_reporting_enabled", R"({"enabled":"true"})",
         "invalid args `enabled` for command `set_crash_reporting_enabled`: invalid type: string \"true\", "
         "expected a boolean"},
        {"set_safe_mode_rhi", R"({"rhi":"dx12"})",
         "invalid args `rhi` for command `set_safe_mode_rhi`: unknown variant `dx12`, expected `dx11` or `vulkan`"},
        {"set_safe_mode_rhi", R"({"rhi":"DX11"})",
         "invalid args `rhi` for command `set_safe_mode_rhi`: unknown variant `DX11`, expected `dx11` or `vulkan`"},
        {"set_safe_mode_rhi", R"({"rhi":null})", ""},
        {"set_safe_mode_rhi", R"({})", ""},
        {"start_install", R"({"sku":"moonharbor.base"})", ""},
        {"start_install", R"({"sku":"moonharbor.base","channel":null})", ""},
        {"start_install", R"({"sku":"moonharbor.base","channel":5})",
         "invalid args `channel` for command `start_install`: invalid type: integer `5`, expected a string"},
        {"start_install", R"({"sku":null})",
         "invalid args `sku` for command `start_install`: invalid type: null, expected a string"},
        {"set_launch_args", R"({"sku":"a"})", "command set_launch_args missing required key args"},
        // Keys are matched exactly; extra keys are ignored.
        {"set_launch_args", R"({"SKU":"a","args":""})", "command set_launch_args missing required key sku"},
        {"set_launch_args", R"({"sku":"a","args":"","extra":[1]})", ""},
    };
    for (const auto& c : cases) {
        // Tags any failure with the command and its raw arguments, so the failing row can be found
        // among all the others.
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
        auto read = read_command_args(spec(c.command), parse(c.args));
        if (c.error.empty()) {
            // The streamed read.error() is evaluated only when the expectation fails, which is
            // exactly when read holds an error.
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            // ASSERT ends the whole test on a row that wrongly succeeds, so read.error() is never
            // called on a value.
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

// The body reads arguments through typed accessors. The limit value 4294967295 comes back intact,
// and an absent optional string comes back as nullopt.
TEST(DispatchArgs, ValuesReachTheBodyTyped) {
    auto frontend = read_command_args(
        spec("log_frontend_error"),
        parse(R"({"message":"m","source":"s","line":4294967295,"column":0,"fatal":true})"));
    ASSERT_TRUE(frontend.has_value());
    EXPECT_EQ(frontend->string("message"), "m");
    EXPECT_EQ(frontend->u32("line"), 4294967295u);
    EXPECT_TRUE(frontend->boolean("fatal"));
    EXPECT_EQ(frontend->optional_string("stack"), std::nullopt);

    // For check_for_updates, channel() gives "stable" both when channel is null and when it is
    // absent; only a given string overrides it.
    for (auto [args, channel] : {std::pair{R"({"sku":"a","channel":"beta"})", "beta"},
                                 std::pair{R"({"sku":"a","channel":null})", "stable"},
                                 std::pair{R"({"sku":"a"})", "stable"}}) {
        auto install = read_command_args(spec("check_for_updates"), parse(args));
        ASSERT_TRUE(install.has_value());
        EXPECT_EQ(install->channel(), channel) << args;
    }

    auto rhi = read_command_args(spec("set_safe_mode_rhi"), parse(R"({"rhi":"vulkan"})"));
    ASSERT_TRUE(rhi.has_value());
    EXPECT_EQ(rhi->graphics_choice("rhi"), SafeModeRhi::vulkan);

    // Asking for an argument the table does not give is a fault of the body.
    EXPECT_THROW((void)rhi->string("rhi"), std::logic_error);
    // Both a known name asked for with the wrong type (rhi) and a name the entry lacks (sku) throw
    // rather than return a default.
    EXPECT_THROW((void)rhi->string("sku"), std::logic_error);
}

TEST(DispatchTable, NamesAreUniqueAndTheJsonFormFollowsTheTable) {
    std::set<std::string_view> names;
    // insert(...).second is false for a repeated name, so every duplicate is reported by name.
    for (const auto& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;

    // The JSON form has one entry per table entry. The full text of log_frontend_error pins its
    // argument order, types, injections, where it runs, its answer, writer and error kind.
    const json::Value table = command_table_json();
    ASSERT_EQ(table.size(), command_table().size());
    for (const auto& entry : table) {
        if (entry["name"] != "log_frontend_error") continue;
        EXPECT_EQ(json::write_compact(entry),
                  R"({"name":"log_frontend_error","args":[{"name":"message","type":"string"},)"
                  R"({"name":"source","type":"string"},{"name":"line","type":"u32"},{"name":"column","type":"u32"},)"
                  R"({"name":"stack","type":"optional string"},{"name":"fatal","type":"bool"}],"injected":[],)"
                  R"("runs":"main","answer":"string or null","writer":"optional_path_response","error":"none"})");
    }
    // Pins start_install at index 29 with app and state injected and running as a task, so adding
    // or reordering earlier entries fails here.
    EXPECT_EQ(json::write_compact(table[29]["injected"]), R"(["app","state"])");
    EXPECT_EQ(table[29]["name"], "start_install");
    EXPECT_EQ(table[29]["runs"], "task");
}

// ---- the dispatcher -----------------------------------------------------------------

class Dispatch : public ::testing::Test {
protected:
    // Accepts every event and reports success, so no body under test can fail on emitting.
    struct NullSink final : EventSink {
        std::expected<void, std::string> emit(std::string_view, json::Value) override { return {}; }
    };

    std::shared_ptr<AppState> state = corvantis::testing::test_app_state();
    Runtime runtime{Runtime::Options{2, 2}};
    PlainMainLoop loop;
    NullSink sink;

    // The AppHandle holds the addresses of the fixture's loop and sink, so a dispatcher made here
    // must not outlive the fixture.
    Dispatcher make(CommandBodies bodies) {
        return Dispatcher(std::move(bodies), state, AppHandle{&loop, &sink}, runtime);
    }
};

TEST_F(Dispatch, RegistrationFollowsTheTable) {
    CommandBodies bodies;
    const MainBody main_body = [](const CommandInput&) -> CommandOutcome { return json::Value(nullptr); };
    const TaskBody task_body = [](CommandInput) -> asio::awaitable<CommandOutcome> { co_return json::Value(nullptr); };
    // Registration checks the table: the name must exist, add_main and add_task must match how the
    // entry runs, and a second body for the same command is refused.
    EXPECT_EQ(bodies.add_main("no_such_command", main_body).error(), "no command no_such_command in the table");
    EXPECT_EQ(bodies.add_main("start_install", main_body).error(), "command start_install runs as task");
    EXPECT_EQ(bodies.add_task("get_launch_args", task_body).error(), "command get_launch_args runs as main");
    EXPECT_TRUE(bodies.add_task("start_install", task_body).has_value());
    EXPECT_EQ(bodies.add_task("start_install", task_body).error(), "command start_install already has a body");

    // The built-in set of bodies must register without error and include set_safe_mode_rhi.
    auto builtin = builtin_command_bodies();
    ASSERT_TRUE(builtin.has_value()) << builtin.error();
    EXPECT_TRUE(builtin->has("set_safe_mode_rhi"));
}

TEST_F(Dispatch, UnknownAndCaseDifferentNamesAreNotHandled) {
    auto dispatcher = make(builtin_command_bodies().value());
    // Names are matched exactly, so case variants and the empty name are unknown.
    for (std::string_view name : {"no_such_command", "Get_launch_args", "GET_LAUNCH_ARGS", ""}) {
        SCOPED_TRACE(name);
        bool resolved = false;
        // For an unknown name invoke_handler returns false and never calls the callback.
        EXPECT_FALSE(dispatcher.invoke_handler(name, parse("{}"), [&](CommandReply) { resolved = true; }));
        EXPECT_FALSE(resolved);
        const CommandReply reply = call_command(dispatcher, loop, name, parse("{}"));
        // call_command still yields a failed reply whose JSON is a quoted "Command X not found"
        // string.
        EXPECT_EQ(reply, (CommandReply{false, "\"Command " + std::string(name) + " not found\""}));
    }
}

TEST_F(Dispatch, MainCommandsAnswerBeforeReturningWithErrorsSortedAndAnswersInOrder) {
    CommandBodies bodies;
    ASSERT_TRUE(bodies
                    .add_main("get_build_identity",
                              [](const CommandInput& in) -> CommandOutcome {
                                  // get_build_identity gets neither state nor app injected, while
                                  // open_install_dir below does get app.
                                  EXPECT_EQ(in.state, nullptr);  // not injected for this command
                                  EXPECT_FALSE(in.app.has_value());
                                  return parse(R"({"version":"0.16.6","channel":"stable","isDev":false})");
                              })
                    .has_value());
    ASSERT_TRUE(bodies
                    .add_main("open_install_dir",
                              [](const CommandInput& in) {
                                  EXPECT_TRUE(in.app.has_value());
                                  // answer_error on InstallError::Backend gives a failed reply
                                  // that serializes as an object with code, message and status.
                                  return answer_error(InstallError::Backend{503, "down"});
                              })
                    .has_value());
    ASSERT_TRUE(bodies.add_main("set_crash_dialog_enabled",
                                [](const CommandInput& in) -> CommandOutcome {
                                    if (in.args.boolean("enabled")) throw std::runtime_error("boom");
                                    return answer_error("read failed");
                                })
                    .has_value());
    auto dispatcher = make(std::move(bodies));

    std::optional<CommandReply> reply;
    auto keep = [&](CommandReply r) { reply = std::move(r); };
    // The reply is already set when invoke_handler returns true, which shows main bodies answer
    // synchronously.
    EXPECT_TRUE(dispatcher.invoke_handler("get_build_identity", parse("{}"), keep));
    EXPECT_EQ(reply, (CommandReply{true, R"({"version":"0.16.6","channel":"stable","isDev":false})"}));

    reply.reset();
    EXPECT_TRUE(dispatcher.invoke_handler("open_install_dir", parse("{}"), keep));
    EXPECT_EQ(reply, (CommandReply{false, R"({"code":"backend","message":"down","status":503})"}));

    reply.reset();
    EXPECT_TRUE(dispatcher.invoke_handler("set_crash_dialog_enabled", parse(R"({"enabled":false})"), keep));
    EXPECT_EQ(reply, (CommandReply{false, R"("read failed")"}));

    reply.reset();
    EXPECT_TRUE(dispatcher.invoke_handler("set_crash_dialog_enabled", parse(R"({})"), keep));
    // A missing required key is answered as a failed reply holding the error as a JSON string,
    // without running the body.
    EXPECT_EQ(reply, (CommandReply{false, R"("command set_crash_dialog_enabled missing required key enabled")"}));

    // A body that throws is still answered, once.
    reply.reset();
    EXPECT_TRUE(dispatcher.invoke_handler("set_crash_dialog_enabled", parse(R"({"enabled":true})"), keep));
    // The exception's what() text is wrapped as "command <name> failed: boom", and the reply is
    // sent once.
    EXPECT_EQ(reply, (CommandReply{false, R"("command set_crash_dialog_enabled failed: boom")"}));
}

TEST_F(Dispatch, TaskCommandsRunOnTheRuntimeAndAnswerOnTheMainLoop) {
    // Atomic because the body writes it on a runtime thread while the test thread reads it.
    std::atomic<std::thread::id> body_thread{};
    CommandBodies bodies;
    ASSERT_TRUE(bodies
                    .add_task("disk_free_bytes",
                              [&body_thread](CommandInput in) -> asio::awaitable<CommandOutcome> {
                                  body_thread = std::this_thread::get_id();
                                  const std::string dir = in.args.string("dir");
                                  // g++ 12 destroys a closure temporary inside a co_await
                                  // expression twice; a named job is safe.
                                  auto job = [dir] { return dir.size(); };
                                  // The job runs through spawn_blocking. For "/games" its size is
                                  // 6, so the reply is "6".
                                  const auto size = co_await spawn_blocking(job);
                                  // The Io variant serializes with code and message only, unlike
                                  // Backend which adds status.
                                  if (dir == "missing") co_return answer_error(InstallError::Io{"gone"});
                                  co_return json::Value(size);
                              })
                    .has_value());
    ASSERT_TRUE(bodies
                    .add_task("cancel_install",
                              [](CommandInput in) -> asio::awaitable<CommandOutcome> {
                                  EXPECT_NE(in.state, nullptr);
                                  EXPECT_FALSE(in.app.has_value());
                                  co_return json::Value(nullptr);
                              })
                    .has_value());
    auto dispatcher = make(std::move(bodies));

    // The handler returns before the task answers; the answer comes on the loop's thread.
    std::optional<CommandReply> reply;
    std::thread::id answered_on{};
    // Posting the call makes invoke_handler run on the loop's thread, so the answer can be checked
    // against that thread.
    loop.post([&] {
        EXPECT_TRUE(dispatcher.invoke_handler("disk_free_bytes", parse(R"({"dir":"/games"})"), [&](CommandReply r) {
            reply = std::move(r);
            answered_on = std::this_thread::get_id();
            // Stops run() once the answer has arrived; without it loop.run() below would not
            // return.
            loop.quit();
        }));
        // Still empty here because the task answers only after the handler returns.
        EXPECT_FALSE(reply.has_value());
    });
    loop.run();
    EXPECT_EQ(reply, (CommandReply{true, "6"}));
    // The answer came on the thread that ran loop.run(), the test thread, while the body ran on a
    // different one.
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    EXPECT_NE(body_thread.load(), std::this_thread::get_id());

    EXPECT_EQ(call_command(dispatcher, loop, "disk_free_bytes", parse(R"({"dir":"missing"})")),
              (CommandReply{false, R"({"code":"io","message":"gone"})"}));
    // Argument errors for task commands are answered exactly as for main commands.
    EXPECT_EQ(call_command(dispatcher, loop, "disk_free_bytes", parse(R"({"dir":1})")),
              (CommandReply{false,
                            R"("invalid args `dir` for command `disk_free_bytes`: invalid type: integer `1`, )"
                            R"(expected a string")"}));
    // cancel_install has state injected but not app, and a null outcome answers "null".
    EXPECT_EQ(call_command(dispatcher, loop, "cancel_install", parse("{}")), (CommandReply{true, "null"}));
}

TEST_F(Dispatch, ManyTasksAtOnceEachAnswerOnce) {
    CommandBodies bodies;
    ASSERT_TRUE(bodies
                    .add_task("disk_total_bytes",
                              [](CommandInput in) -> asio::awaitable<CommandOutcome> {
                                  co_return json::Value(in.args.string("dir"));
                              })
                    .has_value());
    auto dispatcher = make(std::move(bodies));

    // All 50 calls are issued in one loop callback before any of them can answer.
    constexpr int kCalls = 50;
    std::multiset<std::string> answers;
    loop.post([&] {
        for (int i = 0; i < kCalls; ++i) {
            json::Value args = {{"dir", std::to_string(i)}};
            dispatcher.invoke_handler("disk_total_bytes", args, [&](CommandReply r) {
                answers.insert(r.json);
                // Answers arrive on the loop's thread, so the multiset is touched from one thread;
                // the fiftieth answer ends the loop.
                if (answers.size() == kCalls) loop.quit();
            });
        }
    });
    loop.run();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
    // Each string answer is JSON-quoted. Each appearing exactly once shows no answer was lost or
    // sent twice.
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers.count("\"" + std::to_string(i) + "\""), 1u) << i;
}

}  // namespace
