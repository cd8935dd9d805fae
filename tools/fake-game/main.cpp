// fake-game: stands in for the game in tests. It follows "fake-game.json" in its
// working folder and writes "fake-game-record.json" there: its arguments, its
// CORVANTIS_* variables, its working folder and every line the launcher sent.
// It speaks the game link with its own small protocol code, so a fault in the
// launcher's encoder or decoder is not mirrored here.
//
// fake-game.json: {"steps": [...], "exit": N} or {"steps": [...], "signal": N}
//   {"op":"connect", "retry_ms":3000}   connect to $CORVANTIS_LAUNCHER_PIPE (or "path"), retrying
//   {"op":"hello", "token":"..."}       hello with the environment's token unless one is given
//   {"op":"raw", "text":"..."}          these bytes as they are
//   {"op":"event", "name":..., ...}     an event with the given fields
//   {"op":"startup_complete"}
//   {"op":"read", "count":1, "timeout_ms":3000}   record that many lines
//   {"op":"answer_pings", "ms":500}     for that long, record lines and answer each ping
//   {"op":"sleep", "ms":100}
//   {"op":"close"}, {"op":"reconnect"}
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

json record;
int link_fd = -1;
std::string inbox;

void save_record() {
    std::ofstream out("fake-game-record.json.tmp", std::ios::trunc);
    out << record.dump(2);
    out.close();
    std::rename("fake-game-record.json.tmp", "fake-game-record.json");
}

void note_error(const std::string& what) { record["errors"].push_back(what); }

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool connect_once(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    link_fd = fd;
    inbox.clear();
    return true;
}

void connect_retry(const json& step) {
    const std::string path = step.value("path", env_or_empty("CORVANTIS_LAUNCHER_PIPE"));
    const auto until = Clock::now() + std::chrono::milliseconds(step.value("retry_ms", 3000));
    while (!connect_once(path)) {
        if (Clock::now() >= until) {
            note_error("connect failed: " + path);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void close_link() {
    if (link_fd >= 0) ::close(link_fd);
    link_fd = -1;
}

void send_bytes(const std::string& bytes) {
    if (link_fd < 0) return note_error("send without a connection");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(link_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return note_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

void send_message(const json& message) { send_bytes(message.dump() + "\n"); }

// One line from the launcher, or none when nothing complete arrives in time.
std::optional<std::string> read_line(Clock::time_point until) {
    for (;;) {
        if (const auto lf = inbox.find('\n'); lf != std::string::npos) {
            std::string line = inbox.substr(0, lf);
            inbox.erase(0, lf + 1);
            return line;
        }
        if (link_fd < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{link_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::recv(link_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            record["received"].push_back(nullptr);  // the launcher closed the link
            close_link();
            return std::nullopt;
        }
        inbox.append(chunk, static_cast<std::size_t>(n));
    }
}

void run_step(const json& step) {
    const std::string op = step.value("op", "");
    if (op == "connect") {
        connect_retry(step);
    } else if (op == "hello") {
        json hello = {{"type", "hello"}, {"protocol", step.value("protocol", 1)},
                      {"token", step.value("token", env_or_empty("CORVANTIS_SESSION_TOKEN"))}};
        if (step.contains("game_version")) hello["game_version"] = step["game_version"];
        send_message(hello);
    } else if (op == "raw") {
        send_bytes(step.value("text", ""));
    } else if (op == "event") {
        json event = {{"type", "event"}};
        for (const char* key : {"name", "value", "client_ts", "props"}) {
            if (step.contains(key)) event[key] = step[key];
        }
        send_message(event);
    } else if (op == "startup_complete") {
        send_message({{"type", "startup_complete"}});
    } else if (op == "read") {
        const auto until = Clock::now() + std::chrono::milliseconds(step.value("timeout_ms", 3000));
        for (int i = 0; i < step.value("count", 1); ++i) {
            auto line = read_line(until);
            if (!line) return note_error("read timed out");
            record["received"].push_back(*line);
        }
    } else if (op == "answer_pings") {
        const auto until = Clock::now() + std::chrono::milliseconds(step.value("ms", 500));
        while (auto line = read_line(until)) {
            record["received"].push_back(*line);
            const json message = json::parse(*line, nullptr, false);
            if (message.is_object() && message.value("type", "") == "ping") {
                send_message({{"type", "pong"}, {"seq", message["seq"]}});
            }
        }
    } else if (op == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0)));
    } else if (op == "close") {
        close_link();
    } else if (op == "reconnect") {
        close_link();
        connect_retry(step);
    } else {
        note_error("unknown step: " + op);
    }
}

}  // namespace

int main(int argc, char** argv) {
    record["argv"] = json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = json::object();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (entry.starts_with("CORVANTIS_") && eq != std::string::npos) {
            record["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    record["cwd"] = std::filesystem::current_path().string();
    record["received"] = json::array();
    record["errors"] = json::array();
    // What the descriptors beyond the standard streams lead to ("socket:[...]",
    // a file path); the listing's own descriptor shows as the fd folder.
    record["open_fds"] = json::array();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        if (std::atoi(entry.path().filename().c_str()) <= 2) continue;
        std::error_code ec;
        record["open_fds"].push_back(std::filesystem::read_symlink(entry.path(), ec).string());
    }
    save_record();

    json script = json::object();
    if (std::ifstream in("fake-game.json"); in) {
        std::stringstream text;
        text << in.rdbuf();
        script = json::parse(text.str(), nullptr, false);
        if (script.is_discarded()) {
            note_error("fake-game.json is not JSON");
            script = json::object();
        }
    }
    for (const auto& step : script.value("steps", json::array())) {
        run_step(step);
        save_record();
    }
    close_link();
    save_record();
    if (script.contains("signal")) {
        const int sig = script["signal"].get<int>();
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    return script.value("exit", 0);
}
