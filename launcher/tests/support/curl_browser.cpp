/*
 * Builds a fake default browser inside a temporary directory. A shell script appends every URL it
 * receives to a log file, and for launcher authorize URLs it also fetches the URL with curl,
 * following redirects. A desktop entry and mimeapps.list register the script as the http and https
 * handler. env_ points the XDG variables at these files, and opened() waits for the log to reach a
 * given number of lines.
 */
#include "support/curl_browser.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/fs.hpp"

namespace corvantis::testing {

CurlBrowser::CurlBrowser(const TempDir& root, const std::optional<std::filesystem::path>& ca_cert)
    : log_(root / "opened") {
    // The --cacert flag is added only when a CA certificate is given, so curl can trust a test
    // server's certificate.
    const std::string cacert = ca_cert ? " --cacert \"" + ca_cert->string() + "\"" : "";
    const auto browser = root.write(
        "bin/browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + log_.string() +
                           "\"\ncase \"$1\" in *'/auth/launcher/authorize'*) exec curl -sS -L --max-time 20" + cacert +
                           " -o /dev/null \"$1\";; esac\n");
    ::chmod(browser.c_str(), 0755);
    root.write("data/applications/browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    root.write("config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=browser.desktop\nx-scheme-handler/https=browser.desktop\n");
    // Both the home and the search-path variables point into the root, so handler lookups find
    // only these files.
    env_ = {{"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_DATA_DIRS", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CONFIG_DIRS", (root / "config").string()}};
}

std::vector<std::string> CurlBrowser::opened(std::size_t count) const {
    std::string text;
    // The log is polled up to 500 times at 20 ms, about 10 s, until it holds at least `count`
    // lines; after that, whatever is present is returned, possibly fewer lines.
    for (int i = 0; i < 500; ++i) {
        text = fs::read_file(log_).value_or("");
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> lines;
    // Only newline-terminated lines are returned, so a line still being written is left out.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

}  // namespace corvantis::testing
