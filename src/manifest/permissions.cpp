/*
 * Turns permission set files into a per-command table and answers whether a call is allowed.
 * parse_permission_set reads one file and normalises a remote origin with url_origin. resolve
 * expands each set's grant names against the catalogue into single commands and files the set's
 * Grant under each. find then looks for a grant of the command whose window pattern matches the
 * calling label and whose origin kind fits the page. Grants of a command keep the order of the
 * sets, so the first set that fits is the one returned.
 */
#include "manifest/permissions.h"

#include <algorithm>
#include <cctype>

namespace korvane::manifest {
namespace {

// Each byte goes through unsigned char, so bytes above 127 never reach tolower as negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An own grant fits only own pages. A remote grant fits only a page that is not own and whose
// origin string equals the grant's exactly; an empty page origin never fits.
bool origin_fits(const Grant& grant, const PageOrigin& origin) {
    if (grant.origin_kind == OriginKind::Own) return origin.own;
    return !origin.own && !origin.origin.empty() && origin.origin == grant.remote_origin;
}

// Matching any one of the set's patterns is enough.
bool window_fits(const Grant& grant, std::string_view label) {
    return std::any_of(grant.windows.begin(), grant.windows.end(),
                       [&](const std::string& pattern) { return label_matches(pattern, label); });
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with backtracking to the last "*".
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    // On a mismatch after a '*', the star is retried covering one more label character. Pattern
    // "a*c" against "abbc" matches 'a' and records the star, then backtracks twice over the two
    // 'b's before 'c' matches. The closing loop lets the pattern end in any number of stars, so
    // "main*" matches "main"; an empty pattern matches only an empty label.
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::optional<std::string> url_origin(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string scheme = lower(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        })) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // The last '@' ends the user information, so an '@' inside a password leaves none of it in the
    // host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A ':' counts as the port separator only after any ']', so the colons of a bracketed IPv6
    // host such as "[::1]" stay in the host.
    const std::size_t bracket = authority.rfind(']');
    const std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty()) return std::nullopt;
    if (!std::all_of(port.begin(), port.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
    }
    while (port.size() > 1 && port.front() == '0')
        port.remove_prefix(1);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port = {};
    std::string origin = scheme + "://" + lower(host);
    if (!port.empty()) origin += ":" + std::string(port);
    return origin;
}

std::expected<PermissionSet, std::string> parse_permission_set(const nlohmann::json& file,
                                                               std::string_view web_origin) {
    try {
        PermissionSet set;
        set.identifier = file.at("identifier").get<std::string>();
        set.description = file.value("description", "");
        set.windows = file.at("windows").get<std::vector<std::string>>();
        const auto& origin = file.at("origin");
        const auto kind = origin.at("kind").get<std::string>();
        if (kind == "own") {
            set.origin_kind = OriginKind::Own;
        } else if (kind == "remote") {
            set.origin_kind = OriginKind::Remote;
            std::string url = origin.at("url").get<std::string>();
            // Only the first "{web_origin}" is replaced; 12 is the length of that placeholder.
            if (auto at = url.find("{web_origin}"); at != std::string::npos) {
                url.replace(at, 12, web_origin);
            }
            auto parsed = url_origin(url);
            // The pattern is an origin alone: anything after it would be a
            // path that the sets do not express.
            if (!parsed || (lower(url) != *parsed && lower(url) != *parsed + "/")) {
                return std::unexpected("permission set " + set.identifier +
                                       ": not an origin: " + url);
            }
            set.remote_origin = *parsed;
        } else {
            return std::unexpected("permission set " + set.identifier + ": unknown origin kind " +
                                   kind);
        }
        // grants is required, while a missing events key leaves an empty list. The check for an
        // empty windows list comes after all fields are read, so other errors in the file are
        // reported first.
        set.grants = file.at("grants").get<std::vector<std::string>>();
        set.events = file.value("events", std::vector<std::string>{});
        if (set.windows.empty()) {
            return std::unexpected("permission set " + set.identifier + " names no window");
        }
        return set;
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string("permission set: ") + error.what());
    }
}

// Reads the catalogue into a set of "group:command" ids, plus a list of default commands for each
// group. It then expands each set's grant names into commands and appends that set's Grant to each
// of them. "core:default" expands to the defaults of every group named in core_groups,
// "<group>:default" to that group's defaults, and any other name must be a catalogued id.
std::expected<Permissions, std::string> Permissions::resolve(const nlohmann::json& catalogue,
                                                             std::vector<PermissionSet> sets) {
    Permissions out;
    std::map<std::string, std::vector<std::string>, std::less<>> defaults;
    std::vector<std::string> core_groups;
    try {
        core_groups = catalogue.at("core_groups").get<std::vector<std::string>>();
        for (const auto& [group, lists] : catalogue.at("groups").items()) {
            for (const char* list : {"default", "other"}) {
                for (const auto& command : lists.at(list).get<std::vector<std::string>>()) {
                    const std::string id = group + ":" + command;
                    // An id listed twice in the same group, in one list or in both, fails the
                    // whole resolve.
                    if (!out.catalogue_.insert(id).second) {
                        return std::unexpected("catalogue lists " + id + " twice");
                    }
                    if (std::string_view(list) == "default") defaults[group].push_back(id);
                }
            }
        }
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string("permission catalogue: ") + error.what());
    }

    for (const auto& set : sets) {
        const Grant grant{set.identifier, set.origin_kind, set.remote_origin, set.windows,
                          set.events};
        // Collecting into a set means a command reached through several grant names gets this
        // set's Grant only once.
        std::set<std::string> commands;
        for (const auto& name : set.grants) {
            // Tested before the general ":default" suffix, which would otherwise look up a group
            // named "core".
            if (name == "core:default") {
                for (const auto& group : core_groups) {
                    auto it = defaults.find(group);
                    // defaults gets a key only for groups that list at least one default command,
                    // so a core group with an empty default list also fails here.
                    if (it == defaults.end()) {
                        return std::unexpected("catalogue has no core group " + group);
                    }
                    commands.insert(it->second.begin(), it->second.end());
                }
            } else if (name.ends_with(":default")) {
                // 8 is the length of ":default", so "window:default" looks up group "window".
                auto it = defaults.find(name.substr(0, name.size() - 8));
                if (it == defaults.end()) {
                    return std::unexpected("permission set " + set.identifier +
                                           " grants an unknown default set " + name);
                }
                commands.insert(it->second.begin(), it->second.end());
            } else if (out.catalogue_.contains(name)) {
                commands.insert(name);
            } else {
                return std::unexpected("permission set " + set.identifier +
                                       " grants an unknown command " + name);
            }
        }
        for (const auto& command : commands)
            out.allowed_[command].push_back(grant);
    }
    // The sets are kept after resolution so that sets() can report them.
    out.sets_ = std::move(sets);
    return out;
}

// Grants are tried in the order their sets were passed to resolve. The pointer returned points
// into allowed_ and stays valid as long as this object does.
const Grant* Permissions::find(std::string_view command, std::string_view label,
                               const PageOrigin& origin) const {
    auto it = allowed_.find(command);
    if (it == allowed_.end()) return nullptr;
    for (const auto& grant : it->second) {
        if (window_fits(grant, label) && origin_fits(grant, origin)) return &grant;
    }
    return nullptr;
}

// Runs find for each command that some set allows, so the result is empty for a label and origin
// that no set covers.
std::set<std::string> Permissions::allowed_for(std::string_view label,
                                               const PageOrigin& origin) const {
    std::set<std::string> out;
    for (const auto& [command, grants] : allowed_) {
        if (find(command, label, origin) != nullptr) out.insert(command);
    }
    return out;
}

}  // namespace korvane::manifest
