// devserver: a local backend and content network on 127.0.0.1, serving a folder that
// tools/publish wrote, for development and the end-to-end tests.
//
//   devserver --data DIR [--port N] [--token T]
//
// Prints its base URL ("http://127.0.0.1:PORT") as the first line, then serves:
//   GET /api/products/{sku}/channels/{channel}/current   from DIR/channels.json
//   GET /cdn/...                                         files below DIR (the content base URL)
//   GET /chunks/...                                      files below DIR/chunks (chunks live at
//                                                        the root of the content host)
// With --token, content requests without "Authorization: Bearer T" answer 401.
// It is plain HTTP on loopback: test infrastructure, not a product.
#include <httplib.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/fs.hpp"
#include "support/json.hpp"

namespace fs = std::filesystem;
using corvantis::json::Value;

namespace {

[[noreturn]] void usage() {
    std::cerr << "usage: devserver --data DIR [--port N] [--token T]\n";
    std::exit(2);
}

void json_error(httplib::Response& res, int status, const std::string& error, const std::string& message) {
    Value body = Value::object();
    body["error"] = error;
    body["message"] = message;
    res.status = status;
    res.set_content(corvantis::json::write_compact(body), "application/json");
}

httplib::Server* running = nullptr;

}  // namespace

int main(int argc, char** argv) {
    fs::path data;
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
        else usage();
    }
    if (data.empty() || port < 0 || port > 65535) usage();
    if (!fs::is_directory(data)) {
        std::cerr << "devserver: not a folder: " << data << "\n";
        return 1;
    }

    httplib::Server server;

    server.Get(R"(/api/products/([^/]+)/channels/([^/]+)/current)",
               [&](const httplib::Request& req, httplib::Response& res) {
                   const std::string sku = req.matches[1], channel = req.matches[2];
                   // Read on every request, so a publish shows without a restart.
                   const auto text = corvantis::fs::read_file(data / "channels.json");
                   auto channels = text ? corvantis::json::parse(*text) : std::unexpected(corvantis::json::Error{});
                   if (channels && channels->is_object() && channels->contains(sku) && (*channels)[sku].is_object() &&
                       (*channels)[sku].contains(channel)) {
                       res.set_content(corvantis::json::write_compact((*channels)[sku][channel]), "application/json");
                       return;
                   }
                   json_error(res, 404, "not_found", "no release of " + sku + " on " + channel);
               });

    if (!token.empty()) {
        server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
            const bool content = req.path.starts_with("/cdn/") || req.path.starts_with("/chunks/");
            if (content && req.get_header_value("Authorization") != "Bearer " + token) {
                json_error(res, 401, "unauthorized", "sign in first");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    // Mount points refuse paths that climb out of their folder.
    server.set_mount_point("/cdn", data.string());
    if (fs::is_directory(data / "chunks")) server.set_mount_point("/chunks", (data / "chunks").string());
    server.set_file_extension_and_mimetype_mapping("zst", "application/zstd");
    server.set_file_extension_and_mimetype_mapping("pws", "application/octet-stream");
    server.set_file_extension_and_mimetype_mapping("sig", "text/plain");

    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound < 0) {
        std::cerr << "devserver: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "http://127.0.0.1:" << bound << std::endl;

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
