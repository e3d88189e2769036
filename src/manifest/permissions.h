// Which of the host's built-in commands a page may call: permission sets
// given by window label and page origin, resolved per command.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::manifest {

// Where the page that calls comes from, as the host sees it.
struct PageOrigin {
    // Served from the application's own origin (the embedded page).
    bool own = false;
    // "scheme://host[:port]"; empty for a page without an origin of its own.
    std::string origin;
};

enum class OriginKind { Own, Remote };

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Glob patterns matched against the label of the calling window.
    std::vector<std::string> windows;
    OriginKind origin_kind = OriginKind::Own;
    // For a remote set: the origin "scheme://host[:port]" whose pages it
    // covers, any path, query and fragment.
    std::string remote_origin;
    // "core:default" (the defaults of every core group), "<group>:default",
    // or one command "<group>:<command>".
    std::vector<std::string> grants;
    // The event names a page under this set may emit; empty allows any.
    std::vector<std::string> events;
};

// One set's permission for one command, in resolved form.
struct Grant {
    std::string set;
    OriginKind origin_kind = OriginKind::Own;
    std::string remote_origin;
    std::vector<std::string> windows;
    std::vector<std::string> events;
};

class Permissions {
  public:
    // Resolves the sets against the catalogue of built-in commands; a grant
    // that names nothing in the catalogue is an error.
    static std::expected<Permissions, std::string> resolve(const nlohmann::json& catalogue,
                                                           std::vector<PermissionSet> sets);

    // The grant that lets a page of `origin` shown in window `label` call
    // `command` ("<group>:<command>"); none means the call is refused.
    const Grant* find(std::string_view command, std::string_view label,
                      const PageOrigin& origin) const;

    // Every command that some set allows, with the grants that allow it.
    const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const {
        return allowed_;
    }
    // The commands that a page of `origin` in window `label` may call.
    std::set<std::string> allowed_for(std::string_view label, const PageOrigin& origin) const;
    // Whether the catalogue holds the command at all.
    bool in_catalogue(std::string_view command) const { return catalogue_.contains(command); }
    const std::vector<PermissionSet>& sets() const { return sets_; }

  private:
    std::set<std::string, std::less<>> catalogue_;
    std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
    std::vector<PermissionSet> sets_;
};

// Reads a permission set file; "{web_origin}" in its remote URL stands for
// the web app's configured origin.
std::expected<PermissionSet, std::string> parse_permission_set(const nlohmann::json& file,
                                                               std::string_view web_origin);

// The origin "scheme://host[:port]" of an absolute hierarchical URL, with
// scheme and host in lower case, user information dropped and the default
// port of http and https left out; none for anything else.
std::optional<std::string> url_origin(std::string_view url);

// Glob match of a window label: "*" any run of characters, "?" any one.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace korvane::manifest
