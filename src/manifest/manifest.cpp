/*
 * Builds the application context from the configuration files compiled into the program. app.json
 * supplies the identity, the single window, the policy, the browser-open scope, the program and
 * icon lists, and the names of the permission set files. Each set file is read and parsed, then
 * all are resolved together against permissions/catalogue.json. Each step reports failure as an
 * error string. The json exceptions thrown while reading app.json's fields are caught once around
 * the whole build and reported with an "app.json: " prefix.
 */
#include "manifest/manifest.h"

#include <algorithm>
#include <charconv>

namespace korvane::manifest {
namespace {

using nlohmann::json;

// Keeps two failures apart: a name with no compiled-in file, and text that is not JSON, whose
// parser message gets the file name before it.
std::expected<json, std::string> read_json(std::string_view name) {
    auto text = config_file(name);
    if (!text) return std::unexpected("no configuration file " + std::string(name));
    try {
        return json::parse(*text);
    } catch (const json::exception& error) {
        return std::unexpected(std::string(name) + ": " + error.what());
    }
}

// Accepts exactly three dot-separated decimal numbers with nothing around them. "1.2.3" parses,
// while "1.2", "1.2.3-beta", "01.2.3" and " 1.2.3" do not. from_chars into unsigned also rejects a
// sign and a part too large for unsigned.
std::optional<Version> parse_version(std::string_view text) {
    Version v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        // An empty part, as in "1..2", leaves next equal to p and fails; the zero check that
        // follows still lets a lone "0" through, so "1.0.0" is valid.
        if (ec != std::errc() || next == p) return std::nullopt;
        // No leading zeros in a semantic version.
        if (*p == '0' && next - p > 1) return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    if (p != end) return std::nullopt;
    return v;
}

// The five named and sized fields are required and throw a json exception when absent. Each flag
// is optional: value() falls back to the slot's current value, so a missing key keeps the
// WindowSettings default.
WindowSettings read_window(const json& w) {
    WindowSettings s;
    s.label = w.at("label").get<std::string>();
    s.url = w.at("url").get<std::string>();
    s.title = w.at("title").get<std::string>();
    s.width = w.at("width").get<double>();
    s.height = w.at("height").get<double>();
    auto flag = [&](const char* key, bool& slot) { slot = w.value(key, slot); };
    flag("resizable", s.resizable);
    flag("center", s.center);
    flag("visible", s.visible);
    flag("focus", s.focus);
    flag("decorations", s.decorations);
    flag("shadow", s.shadow);
    flag("accept_first_mouse", s.accept_first_mouse);
    flag("minimizable", s.minimizable);
    flag("maximizable", s.maximizable);
    flag("closable", s.closable);
    flag("fullscreen", s.fullscreen);
    flag("maximized", s.maximized);
    flag("always_on_top", s.always_on_top);
    flag("always_on_bottom", s.always_on_bottom);
    flag("visible_on_all_workspaces", s.visible_on_all_workspaces);
    flag("skip_taskbar", s.skip_taskbar);
    flag("transparent", s.transparent);
    flag("content_protected", s.content_protected);
    flag("drag_drop", s.drag_drop);
    flag("zoom_hotkeys", s.zoom_hotkeys);
    flag("link_previews", s.link_previews);
    flag("scripts", s.scripts);
    flag("incognito", s.incognito);
    return s;
}

std::string trim_slash(std::string origin) {
    while (origin.ends_with('/'))
        origin.pop_back();
    return origin;
}

}  // namespace

// Both must hold. The page must come from the own origin, and the label must equal an entry of
// command_windows exactly: no glob matching here, unlike the permission sets.
bool AppContext::reaches_commands(std::string_view label, const PageOrigin& origin) const {
    return origin.own && std::find(command_windows.begin(), command_windows.end(), label) !=
                             command_windows.end();
}

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets,
                                                         const AppConfig& config) {
    auto app = read_json("app.json");
    if (!app) return std::unexpected(app.error());
    auto catalogue = read_json("permissions/catalogue.json");
    if (!catalogue) return std::unexpected(catalogue.error());

    AppContext ctx;
    ctx.assets = &assets;
    // Trimmed before the open scope and the permission sets use it, because both put text directly
    // after it.
    ctx.web_origin = trim_slash(config.web_origin);
    try {
        const auto& id = app->at("identity");
        ctx.identity.product_name = id.at("product_name").get<std::string>();
        ctx.identity.version_text = id.at("version").get<std::string>();
        auto version = parse_version(ctx.identity.version_text);
        if (!version) {
            return std::unexpected("not a semantic version: " + ctx.identity.version_text);
        }
        ctx.identity.version = *version;
        ctx.identity.identifier = id.at("identifier").get<std::string>();
        ctx.identity.package_name = id.at("package_name").get<std::string>();
        ctx.identity.author = id.at("author").get<std::string>();
        ctx.identity.description = id.at("description").get<std::string>();

        const auto& windows = app->at("windows");
        // Zero windows and several windows both fail; only windows[0] is read.
        if (windows.size() != 1) return std::unexpected("exactly one window must be declared");
        ctx.main_window = read_window(windows.at(0));

        ctx.csp = app->at("csp").get<std::string>();

        std::vector<std::string> urls;
        // Each entry names one of two configured origins and a path appended to it, so origin
        // "web" with path "/pricing" gives web_origin + "/pricing". Any other origin name stops
        // the build.
        for (const auto& entry : app->at("open_scope")) {
            const auto which = entry.at("origin").get<std::string>();
            std::string origin;
            if (which == "help") {
                origin = trim_slash(config.help_origin);
            } else if (which == "web") {
                origin = ctx.web_origin;
            } else {
                return std::unexpected("browser-open scope: unknown origin " + which);
            }
            urls.push_back(origin + entry.at("path").get<std::string>());
        }
        // The URLs are escaped and joined into one anchored expression, so the scope admits each
        // exact URL and nothing longer.
        auto scope = OpenScope::of_urls(urls);
        if (!scope) return std::unexpected(scope.error());
        ctx.open_scope = std::move(*scope);

        ctx.programs = app->at("programs").get<std::vector<std::string>>();
        ctx.package_icons = app->at("package_icons").get<std::vector<std::string>>();
        ctx.command_windows = app->at("command_windows").get<std::vector<std::string>>();

        auto png = config_file(app->at("app_icon").get<std::string>());
        if (!png) return std::unexpected("the application icon is not compiled in");
        // Stores the view that config_file returned; the icon bytes are not copied into the
        // context.
        ctx.app_icon_png = *png;

        const auto& icon = app->at("default_window_icon");
        auto rgba = config_file(icon.at("file").get<std::string>());
        ctx.default_window_icon.width = icon.at("width").get<std::uint32_t>();
        ctx.default_window_icon.height = icon.at("height").get<std::uint32_t>();
        // The raw icon must hold exactly width × height × 4 bytes, for example 4096 for 32 × 32.
        // width is widened to size_t before multiplying. A missing file fails with the same
        // message.
        if (!rgba || rgba->size() != std::size_t{ctx.default_window_icon.width} *
                                         ctx.default_window_icon.height * 4) {
            return std::unexpected("the default window icon is not compiled in at its size");
        }
        ctx.default_window_icon.rgba.assign(rgba->begin(), rgba->end());

        // Each listed file is parsed with the trimmed web origin, so "{web_origin}" resolves the
        // same way as in the open scope; the first failing file stops the whole build.
        std::vector<PermissionSet> sets;
        for (const auto& name : app->at("permission_sets")) {
            auto file = read_json(name.get<std::string>());
            if (!file) return std::unexpected(file.error());
            auto set = parse_permission_set(*file, ctx.web_origin);
            if (!set) return std::unexpected(set.error());
            sets.push_back(std::move(*set));
        }
        // Every grant name is checked against the catalogue here; the parsed sets are moved into
        // the result.
        auto permissions = Permissions::resolve(*catalogue, std::move(sets));
        if (!permissions) return std::unexpected(permissions.error());
        ctx.permissions = std::move(*permissions);
    } catch (const json::exception& error) {
        return std::unexpected(std::string("app.json: ") + error.what());
    }
    return ctx;
}

}  // namespace korvane::manifest
