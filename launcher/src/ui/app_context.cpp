/*
 * Builds the launcher's fixed start-up configuration (one main window, the content security
 * policy, build paths, deep-link scheme and updater settings) and pairs it with package data, the
 * built-in permission table and the given asset table in one AppContext.
 */
#include "ui/app_context.hpp"

#include "platform/updater.hpp"

namespace corvantis::ui {

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets) {
    BuiltInConfig config;
    config.product_name = std::string(kProductName);
    config.identifier = std::string(kAppIdentifier);

    WindowConfig main;
    main.label = std::string(kMainWindowLabel);
    main.title = std::string(kProductName);
    main.url = "index.html";
    main.width = 1328;
    main.height = 949;
    main.min_width = 900;
    main.min_height = 600;
    main.decorations = false;
    main.transparent = true;
    main.shadow = false;
    main.center = true;
    // This is the only window pushed, so AppContext::main_window(), which reads windows.front(),
    // answers this one.
    config.windows.push_back(std::move(main));

    config.security.csp = std::string(kContentSecurityPolicy);

    auto dev_url = Url::parse("http://localhost:1420");
    if (!dev_url) return std::unexpected("invalid development address: " + dev_url.error());
    config.build.dev_url = std::move(*dev_url);
    config.build.frontend_dist = "../dist";
    config.build.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
    config.build.external_bins = {"binaries/corvantis-patcher"};

    config.deep_link_schemes = {std::string(kDeepLinkScheme)};
    config.updater.public_key = platform::UpdaterSettings::builtin().public_key;
    config.updater.install_mode = "passive";

    // CORVANTIS_VERSION is fixed at build time; a value that is not valid semver makes the whole
    // context fail, as an unparsable development address does above.
    auto version = semver::Version::parse(CORVANTIS_VERSION);
    if (!version) return std::unexpected("invalid version: " + version.error());
    PackageInfo package{std::string(kProductName), std::move(*version), "you", "Moonharbor Game launcher",
                        "corvantis-launcher"};

    return AppContext{std::move(config), std::move(package), builtin_permissions(), assets};
}

}  // namespace corvantis::ui
