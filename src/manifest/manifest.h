// The application's fixed configuration: identity, the declared main window,
// the content security policy, the browser-open scope, the shipped programs,
// the icons, the window permission sets and the embedded page. Built once at
// start-up from the configuration files compiled into the program.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config.h"
#include "manifest/assets.h"
#include "manifest/permissions.h"
#include "manifest/scope.h"

namespace korvane::manifest {

struct Version {
    unsigned major = 0, minor = 0, patch = 0;
    bool operator==(const Version&) const = default;
};

struct Identity {
    std::string product_name;
    Version version;
    std::string version_text;
    std::string identifier;
    std::string package_name;
    std::string author;
    std::string description;
};

// The declared window's settings; the desktop host applies those its
// platform knows.
struct WindowSettings {
    std::string label;
    std::string url;  // a page of the own origin
    std::string title;
    double width = 0;  // inner size, logical pixels
    double height = 0;
    bool resizable = true;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool decorations = true;
    bool shadow = true;
    bool accept_first_mouse = false;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool content_protected = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool link_previews = true;
    bool scripts = true;
    bool incognito = false;
};

// An image of 4 bytes per pixel: red, green, blue, alpha, row by row.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    Identity identity;
    WindowSettings main_window;
    std::string csp;
    OpenScope open_scope;
    // The programs shipped beside the executable, as configured
    // ("binaries/korvane_sync", "binaries/korvane-mcp").
    std::vector<std::string> programs;
    std::vector<std::string> package_icons;
    // The windows whose own pages reach the application's command table.
    std::vector<std::string> command_windows;
    Permissions permissions;
    const AssetTable* assets = nullptr;
    RgbaImage default_window_icon;
    // The application's icon, a 512 x 512 RGBA PNG, decoded by the setup.
    std::string_view app_icon_png;
    // The web app's origin, whose pages the sign-in window shows.
    std::string web_origin;

    // The own origin's answer to a request path (see manifest::serve).
    std::optional<ServedAsset> serve(std::string_view request_path) const {
        return manifest::serve(*assets, csp, request_path);
    }
    // Whether the page of `origin` in window `label` may call the command table.
    bool reaches_commands(std::string_view label, const PageOrigin& origin) const;
};

// Builds the context from the compiled-in configuration and the embedded
// page. The table must outlive the context. Fails only on a configuration
// that does not read, which a correct build never has.
std::expected<AppContext, std::string> build_app_context(const AssetTable& assets,
                                                         const AppConfig& config = AppConfig{});

// A compiled-in configuration file by its path under config/ ("app.json",
// "permissions/main.json", "icons/icon.png").
std::optional<std::string_view> config_file(std::string_view name);

}  // namespace korvane::manifest
