/*
 * Maps a tool call to the consent class that decides whether it runs at once or waits for the
 * user. Named tools are looked up in a fixed table of 41 entries. quarn_request is classified on
 * each call from its method and path through the proxy's route catalogue, and any tool that is
 * neither special-cased nor listed gets AlwaysConfirm.
 */
#include "mcp/consent.h"

#include <array>
#include <string>
#include <utility>

#include "mcp/proxy.h"

namespace korvane::mcp::consent {
namespace {

using enum ConsentClass;

constexpr std::array<std::pair<std::string_view, ConsentClass>, 41> kTable{{
    {"local_get_uploader_status", Read},
    {"local_list_directory", Read},
    {"local_stat", Read},
    {"quarn_whoami", Read},
    {"quarn_activity_summary", Read},
    {"quarn_get_lab_status", Read},
    {"quarn_get_active_project", Read},
    {"quarn_search_projects", Read},
    {"quarn_get_project", Read},
    {"quarn_get_principal_investigator", Read},
    {"quarn_create_project", AlwaysConfirm},
    {"quarn_update_project", AlwaysConfirm},
    {"quarn_set_principal_investigator", AlwaysConfirm},
    {"quarn_add_collaborators", AlwaysConfirm},
    {"quarn_remove_collaborators", AlwaysConfirm},
    {"quarn_set_active_project", AlwaysConfirm},
    {"quarn_get_transfer_status", Read},
    {"quarn_upload_local_path", AlwaysConfirm},
    {"quarn_upload_auxiliary_file", AlwaysConfirm},
    {"quarn_stop_transfer", AlwaysConfirm},
    {"quarn_pause_upload", AlwaysConfirm},
    {"quarn_get_job", Read},
    {"quarn_list_runs", Read},
    {"quarn_read_job_log", Read},
    {"quarn_list_job_outputs", Read},
    {"quarn_trigger_job", AlwaysConfirm},
    {"quarn_cancel_job", WriteReversible},
    {"quarn_browse_files", Read},
    {"quarn_read_file", Read},
    {"quarn_write_file", WriteReversible},
    {"quarn_download_file", AlwaysConfirm},
    {"quarn_download_job_output", AlwaysConfirm},
    {"quarn_list_environments", Read},
    {"quarn_get_environment", Read},
    {"quarn_read_environment_script", Read},
    {"quarn_read_build_log", Read},
    {"quarn_publish_environment_version", WriteReversible},
    {"quarn_list_job_templates", Read},
    {"quarn_get_job_template_version", Read},
    {"quarn_read_template_script", Read},
    {"quarn_publish_template_version", WriteReversible},
}};

// A member of the arguments when it is a JSON string.
std::string string_arg(const nlohmann::json& args, const char* name, std::string fallback) {
    // Non-object arguments, or a missing or non-string member, yield the fallback, so an absent
    // method reads as GET and an absent path as the empty string.
    if (!args.is_object()) return fallback;
    const auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

}  // namespace

ConsentClass table_class(std::string_view tool) {
    // Names are compared exactly, and the first matching entry gives the class.
    for (const auto& [name, consent_class] : kTable) {
        if (name == tool) return consent_class;
    }
    // An unknown tool defaults to the strictest class rather than to Read.
    return AlwaysConfirm;
}

Result<ConsentClass> class_of(std::string_view tool, const nlohmann::json& args,
                              std::string_view web_origin) {
    if (tool == "quarn_request") {
        const std::string method = string_arg(args, "method", "GET");
        const std::string path = string_arg(args, "path", "");
        // A method and path that form no catalogued route fail here, before refuse_writes checks
        // for a write.
        const auto effect = proxy::effect_of(method, path);
        if (!effect) return std::unexpected(effect.error());
        if (auto refused = proxy::refuse_writes(method, path, *effect, web_origin); !refused) {
            return std::unexpected(refused.error());
        }
        // Only a read that grants access needs confirmation; any other effect that passed
        // refuse_writes is treated as a plain read.
        return *effect == proxy::Effect::ReadButGrants ? AlwaysConfirm : Read;
    }
    if (tool == "quarn_find_routes") return Read;
    return table_class(tool);
}

}  // namespace korvane::mcp::consent
