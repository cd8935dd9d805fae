// devserver: the local backend and content network on 127.0.0.1, serving a folder that
// tools/publish wrote, for `make run` and the end-to-end tests.
//
//   devserver --data DIR [--port N] [--token T] [--update-keys KEYDIR] [--ingest INGEST]
//
// Prints its base URL ("http://127.0.0.1:PORT") as the first line, then serves:
//
// The account, for one demo account ("demo@moonharbor.example") that the sign-in page
// approves at once:
//   GET  /auth/launcher/authorize        redirects to the launcher's loopback redirect_uri
//                                        with a one-use code and the state
//   POST /api/auth/launcher/token        {code, code_verifier}: a session token when the
//                                        verifier's S256 digest is the code's challenge
//   GET  /api/auth/me, POST /api/auth/logout
//   GET  /api/entitlements               the demo account owns every product of channels.json
//   GET  /api/news                       DIR/news.json, else a sample item
//   GET  /api/launcher/home-promo        DIR/home-promo.json, else the launcher's own document
//   GET  /api/products/{sku}/channels/{channel}/current   from DIR/channels.json
// The content network:
//   GET  /cdn/...                        files below DIR (the content base URL)
//   GET  /chunks/...                     files below DIR/chunks
//   GET  /cdn/launcher/{channel}/linux-x86_64/latest.json, .../floor.json
//                                        the launcher's update feed, offering this build's
//                                        own version with an installer signed by the
//                                        minisign key in KEYDIR (the build's development
//                                        update key), and a floor of 0.0.0; files that
//                                        publish put at those paths win
// Telemetry and crash ingest (the content base URL, or the backend's, joined with
// "telemetry" or "crash"):
//   POST /telemetry, /crash, /cdn/telemetry, /cdn/crash   each JSON body kept as a file
//                                        in INGEST/telemetry or INGEST/crash
//   POST /api/{project}/envelope/        the crash-report service (a DSN of
//                                        "http://KEY@127.0.0.1:PORT/{project}"): each
//                                        envelope kept as a file in INGEST/envelope
//   GET  /ingest/{telemetry|crash|envelope}       {"files":[names]}, oldest first
//   GET  /ingest/{telemetry|crash|envelope}/NAME  one stored body
// INGEST defaults to DIR/ingest.
//
// With --token, T is a valid session token from the start, and content requests
// without a valid session token answer 401.
// It is plain HTTP on loopback: test infrastructure, not a product.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/auth.hpp"
#include "api/promo.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace fs = std::filesystem;
using corvantis::json::Value;

namespace {

constexpr const char* kDemoId = "demo";
constexpr const char* kDemoEmail = "demo@moonharbor.example";
constexpr auto kCodeLifetime = std::chrono::minutes(5);
// Telemetry batches and crash reports are small; anything far larger is refused.
constexpr std::size_t kIngestLimit = 8 * 1024 * 1024;
// A worker stays with a kept-alive connection until it closes or idles out (5 s),
// so the pool must outnumber the launcher's connections: eight downloads at once,
// the backend, telemetry and crash clients, and the idle ones each of them keeps.
constexpr std::size_t kWorkers = 64;

[[noreturn]] void usage() {
    std::cerr << "usage: devserver --data DIR [--port N] [--token T] [--update-keys KEYDIR] [--ingest INGEST]\n";
    std::exit(2);
}

void json_reply(httplib::Response& res, int status, const Value& body) {
    res.status = status;
    res.set_content(corvantis::json::write_compact(body), "application/json");
}

void json_error(httplib::Response& res, int status, const std::string& error, const std::string& message) {
    Value body = Value::object();
    body["error"] = error;
    body["message"] = message;
    json_reply(res, status, body);
}

std::string random_hex(std::size_t bytes) { return corvantis::crypto::hex_encode(corvantis::crypto::random_bytes(bytes)); }

std::optional<Value> read_json(const fs::path& path) {
    const auto text = corvantis::fs::read_file(path);
    if (!text) return std::nullopt;
    auto value = corvantis::json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

Value demo_user() {
    Value user = Value::object();
    user["id"] = kDemoId;
    user["email"] = kDemoEmail;
    return user;
}

// The launcher's redirect listener: plain http on a loopback address with a port.
// Anything else would hand the code to whoever the link names.
bool loopback_redirect(const std::string& text) {
    auto url = corvantis::Url::parse(text);
    if (!url || url->scheme() != "http" || !url->port() || url->query() || url->fragment()) return false;
    return url->host() == "127.0.0.1" || url->host() == "localhost" || url->host() == "[::1]";
}

// One minisign identity: the development update key that the build made.
class UpdateSigner {
public:
    static std::expected<UpdateSigner, std::string> load(const fs::path& dir) {
        const auto id_text = corvantis::fs::read_file(dir / "update-key.id");
        if (!id_text) return std::unexpected("cannot read " + (dir / "update-key.id").string());
        std::string hex = *id_text;
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        auto id = corvantis::crypto::hex_decode(hex);
        if (!id || id->size() != 8) return std::unexpected("not a key id: " + (dir / "update-key.id").string());
        FILE* f = std::fopen((dir / "update-key.pem").c_str(), "r");
        if (!f) return std::unexpected("cannot read " + (dir / "update-key.pem").string());
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
            EVP_PKEY_free(key);
            return std::unexpected("not an Ed25519 key: " + (dir / "update-key.pem").string());
        }
        UpdateSigner signer;
        signer.key_.reset(key);
        std::copy(id->begin(), id->end(), signer.key_id_.begin());
        return signer;
    }

    // The minisign signature file of `message`, base64-encoded once more as a feed
    // carries it.
    std::string feed_signature(std::string_view message, const std::string& trusted) const {
        const auto sig = sign(corvantis::crypto::as_bytes(message));
        corvantis::crypto::Bytes blob{'E', 'd'};
        blob.insert(blob.end(), key_id_.begin(), key_id_.end());
        blob.insert(blob.end(), sig.begin(), sig.end());
        corvantis::crypto::Bytes global = sig;
        global.insert(global.end(), trusted.begin(), trusted.end());
        const std::string file = "untrusted comment: signature from the devserver's update key\n" +
                                 corvantis::crypto::base64_encode(blob) + "\ntrusted comment: " + trusted + "\n" +
                                 corvantis::crypto::base64_encode(sign(global)) + "\n";
        return corvantis::crypto::base64_encode(corvantis::crypto::as_bytes(file));
    }

private:
    UpdateSigner() : key_(nullptr, &EVP_PKEY_free) {}

    corvantis::crypto::Bytes sign(corvantis::crypto::ByteView message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        corvantis::crypto::Bytes sig(64);
        std::size_t len = sig.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
            std::cerr << "devserver: signing failed\n";
            std::exit(1);
        }
        return sig;
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::array<std::uint8_t, 8> key_id_{};
};

// The installer the feed names: it never runs, since the feed offers the running
// version, but it is what the signature covers.
constexpr std::string_view kNoopInstaller = "#!/bin/sh\n# The devserver's stand-in launcher installer.\nexit 0\n";

struct Account {
    std::mutex mutex;
    std::set<std::string> sessions;
    struct Grant {
        std::string challenge;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, Grant> codes;

    bool valid(const httplib::Request& req) {
        const std::string header = req.get_header_value("Authorization");
        if (!header.starts_with("Bearer ")) return false;
        std::lock_guard lock(mutex);
        return sessions.contains(header.substr(7));
    }
};

httplib::Server* running = nullptr;

}  // namespace

int main(int argc, char** argv) {
    fs::path data, ingest, update_keys;
    int port = 0;
    std::string token;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        if (a == "--data") data = argv[++i];
        else if (a == "--port") {
            try {
                port = std::stoi(argv[++i]);
            } catch (...) {
                usage();
            }
        } else if (a == "--token") token = argv[++i];
        else if (a == "--update-keys") update_keys = argv[++i];
        else if (a == "--ingest") ingest = argv[++i];
        else usage();
    }
    if (data.empty() || port < 0 || port > 65535) usage();
    if (!fs::is_directory(data)) {
        std::cerr << "devserver: not a folder: " << data << "\n";
        return 1;
    }
    if (ingest.empty()) ingest = data / "ingest";
    std::optional<UpdateSigner> signer;
    if (!update_keys.empty()) {
        auto loaded = UpdateSigner::load(update_keys);
        if (!loaded) {
            std::cerr << "devserver: " << loaded.error() << "\n";
            return 1;
        }
        signer.emplace(std::move(*loaded));
    }

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server.set_payload_max_length(kIngestLimit);
    Account account;
    if (!token.empty()) account.sessions.insert(token);
    std::string base;  // known once the port is bound

    // ---- account ----
    server.Get("/auth/launcher/authorize", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string challenge = req.get_param_value("code_challenge");
        if (!loopback_redirect(redirect) || req.get_param_value("code_challenge_method") != "S256" ||
            challenge.empty() || !req.has_param("state")) {
            res.status = 400;
            res.set_content("<!doctype html><title>Sign-in refused</title><p>This sign-in link is not valid.</p>",
                            "text/html");
            return;
        }
        const std::string code = random_hex(16);
        {
            std::lock_guard lock(account.mutex);
            account.codes[code] = {challenge, std::chrono::steady_clock::now() + kCodeLifetime};
        }
        res.set_redirect(redirect + "?" +
                         corvantis::form_urlencode({{"code", code}, {"state", req.get_param_value("state")}}));
    });

    server.Post("/api/auth/launcher/token", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = corvantis::json::parse(req.body);
        const bool shaped = body && body->is_object() && (*body)["code"].is_string() &&
                            (*body)["code_verifier"].is_string();
        if (!shaped) return json_error(res, 400, "invalid_request", "code and code_verifier are required");
        const std::string code = (*body)["code"];
        const std::string verifier = (*body)["code_verifier"];
        std::lock_guard lock(account.mutex);
        const auto grant = account.codes.find(code);
        if (grant == account.codes.end()) return json_error(res, 400, "invalid_grant", "unknown or used code");
        // A code is good for one exchange, whether or not it succeeds.
        const auto [challenge, expires] = grant->second;
        account.codes.erase(grant);
        if (std::chrono::steady_clock::now() > expires) return json_error(res, 400, "invalid_grant", "code expired");
        if (corvantis::pkce_challenge(verifier) != challenge)
            return json_error(res, 400, "invalid_grant", "code_verifier does not match the challenge");
        const std::string session = random_hex(32);
        account.sessions.insert(session);
        Value answer = Value::object();
        answer["sessionToken"] = session;
        answer["user"] = demo_user();
        json_reply(res, 200, answer);
    });

    server.Get("/api/auth/me", [&](const httplib::Request& req, httplib::Response& res) {
        if (!account.valid(req)) return json_error(res, 401, "unauthorized", "sign in first");
        Value answer = Value::object();
        answer["user"] = demo_user();
        json_reply(res, 200, answer);
    });

    server.Post("/api/auth/logout", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string header = req.get_header_value("Authorization");
        if (header.starts_with("Bearer ")) {
            std::lock_guard lock(account.mutex);
            account.sessions.erase(header.substr(7));
        }
        res.status = 204;
    });

    server.Get("/api/entitlements", [&](const httplib::Request& req, httplib::Response& res) {
        if (!account.valid(req)) return json_error(res, 401, "unauthorized", "sign in first");
        Value list = Value::array();
        if (auto channels = read_json(data / "channels.json"); channels && channels->is_object()) {
            for (const auto& [sku, releases] : channels->items()) {
                Value grant = Value::object();
                grant["sku"] = sku;
                // publish --display-name records the product's name on its releases.
                std::string name;
                if (releases.is_object()) {
                    for (const auto& [channel, release] : releases.items()) {
                        if (release.is_object() && release.contains("displayName") && release["displayName"].is_string())
                            name = release["displayName"];
                    }
                }
                if (!name.empty()) grant["displayName"] = name;
                grant["source"] = "devserver";
                grant["sourceRef"] = "demo";
                grant["grantedAt"] = "2026-01-01T00:00:00Z";
                list.push_back(std::move(grant));
            }
        }
        Value answer = Value::object();
        answer["entitlements"] = std::move(list);
        json_reply(res, 200, answer);
    });

    server.Get("/api/news", [&](const httplib::Request&, httplib::Response& res) {
        if (auto news = read_json(data / "news.json")) return json_reply(res, 200, *news);
        Value item = Value::object();
        item["id"] = "devserver-welcome";
        item["body"] = "This launcher talks to the local development server.";
        item["createdAt"] = "2026-01-01T00:00:00Z";
        Value answer = Value::object();
        answer["news"] = Value::array();
        answer["news"].push_back(std::move(item));
        json_reply(res, 200, answer);
    });

    server.Get("/api/launcher/home-promo", [&](const httplib::Request&, httplib::Response& res) {
        const auto own = corvantis::fs::read_file(data / "home-promo.json");
        res.set_content(own ? *own : std::string(corvantis::kBuiltinHomePromo), "application/json");
    });

    server.Get(R"(/api/products/([^/]+)/channels/([^/]+)/current)",
               [&](const httplib::Request& req, httplib::Response& res) {
                   const std::string sku = req.matches[1], channel = req.matches[2];
                   // Read on every request, so a publish shows without a restart.
                   auto channels = read_json(data / "channels.json");
                   if (channels && channels->is_object() && channels->contains(sku) && (*channels)[sku].is_object() &&
                       (*channels)[sku].contains(channel)) {
                       return json_reply(res, 200, (*channels)[sku][channel]);
                   }
                   json_error(res, 404, "not_found", "no release of " + sku + " on " + channel);
               });

    // ---- launcher update feed and floor ----
    server.Get(R"(/cdn/launcher/([A-Za-z0-9._-]+)/linux-x86_64/(latest\.json|floor\.json|installer\.sh))",
               [&](const httplib::Request& req, httplib::Response& res) {
                   const std::string channel = req.matches[1], file = req.matches[2];
                   if (file == "floor.json") {
                       Value floor = Value::object();
                       floor["minimum_version"] = "0.0.0";
                       return json_reply(res, 200, floor);
                   }
                   if (file == "installer.sh") return res.set_content(std::string(kNoopInstaller), "text/x-shellscript");
                   if (!signer) return json_error(res, 404, "not_found", "no update key given (--update-keys)");
                   Value entry = Value::object();
                   entry["url"] = base + "/cdn/launcher/" + channel + "/linux-x86_64/installer.sh";
                   entry["signature"] = signer->feed_signature(kNoopInstaller, "file:installer.sh");
                   Value feed = Value::object();
                   feed["version"] = CORVANTIS_VERSION;
                   feed["notes"] = "The version you run.";
                   feed["pub_date"] = "2026-01-01T00:00:00Z";
                   feed["platforms"] = Value::object();
                   feed["platforms"]["linux-x86_64"] = std::move(entry);
                   json_reply(res, 200, feed);
               });

    // ---- telemetry and crash ingest ----
    std::atomic<std::uint64_t> received{0};
    const auto store = [&](const std::string& kind, const std::string& body, httplib::Response& res) {
        // Names sort in arrival order: a UTC time stamp, then a running number.
        const auto stamp = corvantis::time::format_rfc3339_z(corvantis::time::now());
        char seq[16];
        std::snprintf(seq, sizeof seq, "%06llu", static_cast<unsigned long long>(++received));
        std::string name = stamp + "-" + seq + (kind == "envelope" ? ".envelope" : ".json");
        for (char& c : name) if (c == ':') c = '-';
        std::error_code ec;
        fs::create_directories(ingest / kind, ec);
        if (auto written = corvantis::fs::replace_atomically(ingest / kind / name, body); !written) {
            return json_error(res, 500, "storage", "cannot store the " + kind + " body");
        }
        std::cerr << "devserver: stored " << kind << " " << name << "\n";
        res.status = 202;
    };
    server.Post(R"((?:/cdn)?/(telemetry|crash))", [&](const httplib::Request& req, httplib::Response& res) {
        if (!corvantis::json::parse(req.body)) return json_error(res, 400, "invalid_request", "body is not JSON");
        store(req.matches[1], req.body, res);
    });
    server.Post(R"(/api/[0-9]+/envelope/)", [&](const httplib::Request& req, httplib::Response& res) {
        store("envelope", req.body, res);
    });
    server.Get(R"(/ingest/(telemetry|crash|envelope))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string kind = req.matches[1];
        const std::string extension = kind == "envelope" ? ".envelope" : ".json";
        std::set<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(ingest / kind, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == extension) names.insert(it->path().filename().string());
        Value answer = Value::object();
        answer["files"] = Value::array();
        for (const auto& name : names) answer["files"].push_back(name);
        json_reply(res, 200, answer);
    });

    if (!token.empty()) {
        server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
            const bool content = (req.path.starts_with("/cdn/") && !req.path.starts_with("/cdn/launcher/")) ||
                                 req.path.starts_with("/chunks/");
            if (content && req.method == "GET" && !account.valid(req)) {
                json_error(res, 401, "unauthorized", "sign in first");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    // Mount points refuse paths that climb out of their folder, and are searched
    // before the routes above.
    server.set_mount_point("/cdn", data.string());
    if (fs::is_directory(data / "chunks")) server.set_mount_point("/chunks", (data / "chunks").string());
    {
        std::error_code ec;
        fs::create_directories(ingest, ec);
        server.set_mount_point("/ingest", ingest.string());
    }
    server.set_file_extension_and_mimetype_mapping("zst", "application/zstd");
    server.set_file_extension_and_mimetype_mapping("pws", "application/octet-stream");
    server.set_file_extension_and_mimetype_mapping("pwr", "application/octet-stream");
    server.set_file_extension_and_mimetype_mapping("sig", "text/plain");

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::cerr << "devserver: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    base = "http://127.0.0.1:" + std::to_string(bound);
    std::cout << base << std::endl;

    running = &server;
    std::signal(SIGTERM, [](int) {
        if (running) running->stop();
    });
    std::signal(SIGINT, [](int) {
        if (running) running->stop();
    });
    server.listen_after_bind();
    return 0;
}
