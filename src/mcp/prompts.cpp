/*
 * Holds three fixed prompt recipes and the server's initialisation text, and turns them into MCP
 * results. recipes() builds one static table on first use. list() walks that table in order to
 * describe each prompt and its arguments. get() finds a recipe by exact name and returns its text
 * as a single user message, with any caller arguments appended. instructions() splices the web
 * origin into a fixed text, and server_info() packages it with the header's name and version.
 */
#include "mcp/prompts.h"

#include <array>
#include <vector>

namespace korvane::mcp::prompts {

using ordered_json = nlohmann::ordered_json;

namespace {

// A declared argument as list() shows it; get() never checks sent names against these.
struct Argument {
    std::string_view name;
    std::string_view description;
    // Only reported to clients: get() does not refuse a call that omits a required argument.
    bool required;
};

// One ready-made request: what `prompts/list` shows of it and the message
// text that `prompts/get` starts from.
struct Recipe {
    // Compared byte for byte by get(), so the case must match exactly.
    std::string_view name;
    std::string_view title;
    std::string_view description;
    // Empty for a recipe that takes none; list() then writes an empty array rather than leaving
    // the key out.
    std::vector<Argument> arguments;
    // The message body that get() starts from, before any Requested line is appended.
    std::string_view text;
};

// Views of string literals with static storage, so the table below can hold string_view members
// that outlive every call.
constexpr std::string_view kProjectOverview =
    "Give an overview of my Quarn projects.\n"
    "\n"
    "1. Call quarn_whoami and say which account the overview is for.\n"
    "2. quarn_request GET /my-experiments. Quarn's internal API still calls projects "
    "experiments: the list is under `experiments`, and each one's `component` (for example "
    "RVEU:2026:00042) is the project id I know it by. It holds the projects I am a member of "
    "directly, as on the web app's My projects page; if it is empty, say so rather than "
    "concluding I have no access to any.\n"
    "3. Call quarn_activity_summary (default 30 days) for the jobs and sessions that ran "
    "recently.\n"
    "\n"
    "Then show how many projects there are and group them by status, each with its id, title, "
    "laboratory and planned start, newest first; then the recent activity in a few lines. Read "
    "fields as they come \u2014 if one is missing, leave it out rather than inventing it. If a "
    "call is refused for a missing credential, call local_get_uploader_status and tell me its "
    "next_steps.";

constexpr std::string_view kAnalyzeActivity =
    "Summarise this laboratory's recent activity.\n"
    "\n"
    "1. Call quarn_whoami to confirm which account you are acting as, and say so in the summary "
    "\u2014 the reads run as that person.\n"
    "2. Call quarn_activity_summary with the requested days (default 30). It returns jobs and "
    "sessions already merged, newest first, with status and who triggered each \u2014 one call, "
    "not several.\n"
    "3. Read its `totals` and `note`: if a total exceeds what was returned, older activity is "
    "not in the list, so say the table is a lower bound, not a census. Do NOT use "
    "/analysis/overview to page \u2014 it ignores pagination; page /analysis/jobs via "
    "quarn_request only if you need beyond the summary.\n"
    "\n"
    "Attribute honestly: report who triggered the work, and if none of it is the signed-in "
    "user, say that plainly.";

constexpr std::string_view kAnalyzeJob =
    "Explain one analysis job end to end.\n"
    "\n"
    "1. quarn_request GET /analysis/jobs/{id} \u2014 status, state, timing, and the template + "
    "version it ran.\n"
    "2. quarn_request GET /job-context/{id} \u2014 its provenance and the data sources and "
    "inputs it was given.\n"
    "3. quarn_request GET /analysis/jobs/{id}/output-files \u2014 what it produced.\n"
    "4. If it names a job template, quarn_request GET the matching /analysis/job-templates "
    "route for that template's variable definitions, so the inputs have meaning rather than "
    "being bare values.\n"
    "\n"
    "Then say what the job did, what it produced, and how its inputs relate to its result. Read "
    "every response as raw JSON \u2014 do not assume field names; if one is missing, say so "
    "rather than inventing it.";

// A function-local static is initialised once, on the first call, even when first calls race.
// list() and get() therefore share one table and its order.
const std::array<Recipe, 3>& recipes() {
    // The order written here is the order list() reports and the order get() searches.
    static const std::array<Recipe, 3> kRecipes = {{
        {"project_overview",
         "Overview of my Quarn projects",
         "Your projects by status, and what ran in them recently.",
         {},
         kProjectOverview},
        {"analyze_activity",
         "Summarise recent Quarn activity",
         "What ran recently, by whom, and how it ended.",
         {{"days", "Look-back window in days (default 30).", false}},
         kAnalyzeActivity},
        {"analyze_job",
         "Explain one job and what drove it",
         "A job's result read against its inputs and template.",
         {{"job_id", "The job id, from quarn_activity_summary or the jobs list.", true}},
         kAnalyzeJob},
    }};
    return kRecipes;
}

}  // namespace

// Built in three pieces so that the origin lands inside the first paragraph's parenthesis. For
// example, origin "X" yields "...the Quarn web app (X)." followed by the remaining paragraphs.
std::string instructions(std::string_view web_origin) {
    std::string text =
        "Korvane Quarn Uploader: work in Quarn as the signed-in scientist. This version only "
        "READS Quarn. It cannot create or change environments, job templates, jobs, sessions or "
        "projects; if asked to, say so plainly and point the user to the Quarn web app (";
    // Inserted as given, with no check or escaping of its characters.
    text += web_origin;
    text +=
        ").\n"
        "\n"
        "Start with the user's projects. Unless they ask for something else, open with a project "
        "overview: quarn_whoami, then quarn_request(\"GET\", \"/my-experiments\") \u2014 the "
        "internal API still calls projects experiments, and each one's component is the project "
        "id the user knows \u2014 then quarn_activity_summary for what ran recently.\n"
        "\n"
        "Call local_get_uploader_status when a tool is refused or the user asks whether the "
        "connection works, not before. It says which tools are ready and, for anything that is "
        "not, what the user must do in the uploader app \u2014 relay its next_steps rather than "
        "guessing. Every tool is listed whatever the credentials; a call missing one is refused "
        "with a hint and works as soon as the user fixes it, with no reconnect. Nothing in the "
        "MCP client's configuration changes which tools exist or work.\n"
        "\n"
        "quarn_whoami, quarn_activity_summary and quarn_request need the user signed in to Quarn "
        "in the uploader. Only quarn_get_lab_status and quarn_get_project need the laboratory "
        "API key.\n"
        "\n"
        "Discover endpoints with quarn_find_routes \u2014 do not guess paths. Call one with "
        "quarn_request(\"GET\", path, query); it returns raw JSON, so read it rather than "
        "assuming a shape, and note that pagination parameters differ per endpoint.\n"
        "\n"
        "A GET that grants access (a presigned download URL, for instance) needs the user to "
        "have set read-write in the uploader's Agent access window and is confirmed there; in "
        "read-only mode it is refused, which is a user setting, not an error to retry. "
        "quarn_whoami is withdrawn if Quarn has changed in a way this uploader does not "
        "recognise \u2014 use quarn_request then, reading the response directly.";
    return text;
}

transport::ServerInfo server_info(std::string_view web_origin) {
    // Name and version come from the header's constants; only the instructions vary with the
    // origin.
    return {std::string(kServerName), std::string(kServerVersion), instructions(web_origin)};
}

// ordered_json keeps keys in insertion order, so each prompt is written with name, title,
// description, arguments.
ordered_json list() {
    ordered_json prompts = ordered_json::array();
    for (const Recipe& recipe : recipes()) {
        ordered_json arguments = ordered_json::array();
        for (const Argument& argument : recipe.arguments) {
            // nlohmann reads a braced list of string-keyed pairs as an object, so each push adds
            // one object rather than a nested array.
            arguments.push_back({{"name", argument.name},
                                 {"description", argument.description},
                                 {"required", argument.required}});
        }
        prompts.push_back({{"name", recipe.name},
                           {"title", recipe.title},
                           {"description", recipe.description},
                           {"arguments", std::move(arguments)}});
    }
    // The result is an object with one key, prompts, holding the array even when it is empty.
    return {{"prompts", std::move(prompts)}};
}

std::optional<ordered_json> get(std::string_view name,
                                const std::unordered_map<std::string, std::string>& arguments) {
    for (const Recipe& recipe : recipes()) {
        // Exact, case-sensitive comparison; the first recipe with that name is used.
        if (recipe.name != name) continue;
        std::string text(recipe.text);
        // With no arguments the recipe text is returned unchanged, with no Requested line.
        if (!arguments.empty()) {
            // Every argument is written as given, declared or not, in the
            // map's own order.
            std::string joined;
            // For example, {"days": "7"} appends "\n\nRequested: days = 7." to the recipe text.
            for (const auto& [key, value] : arguments) {
                if (!joined.empty()) joined += ", ";
                joined += key + " = " + value;
            }
            text += "\n\nRequested: " + joined + ".";
        }
        // The content is a single text object, not an array of parts.
        ordered_json content = {{"type", "text"}, {"text", std::move(text)}};
        ordered_json message = {{"role", "user"}, {"content", std::move(content)}};
        // The messages array always holds exactly one user message.
        return ordered_json{{"messages", ordered_json::array({std::move(message)})}};
    }
    // No recipe has that name; the caller decides how to report it.
    return std::nullopt;
}

}  // namespace korvane::mcp::prompts
