// The server identity's instructions and the three prompts, as text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/prompts.h"
#include "mcp/server.h"

namespace korvane::mcp {
namespace {

using nlohmann::json;

// Splits on each line feed and keeps empty pieces, so "a\n\nb" gives {"a", "", "b"} and a text
// ending in a line feed gives a last empty line. When find returns npos, substr takes the rest of
// the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

std::string prompt_text(const std::string& name, const json& arguments) {
    const auto prompt = prompts::get(name, prompt_arguments(arguments));
    if (!prompt) return "<none>";
    EXPECT_EQ(prompt->size(), 1u) << "messages only, no description";
    const auto& messages = (*prompt)["messages"];
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"]["type"], "text");
    return messages[0]["content"]["text"].get<std::string>();
}

// Eleven lines with blanks at the odd indexes means six paragraphs joined by single blank lines. A
// trailing line feed would make a twelfth, empty line. The URL passed in must appear at the end of
// the first paragraph.
TEST(McpIdentity, InstructionsAreSixParagraphsNamingTheWebApp) {
    const std::string text = prompts::instructions("https://app.example.test");
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 11u) << "no line feed at the end either";
    for (const std::size_t empty : {1u, 3u, 5u, 7u, 9u})
        EXPECT_EQ(lines[empty], "") << empty;
    for (const std::size_t full : {0u, 2u, 4u, 6u, 8u, 10u})
        EXPECT_FALSE(lines[full].empty()) << full;
    EXPECT_TRUE(
        lines[0].starts_with("Korvane Quarn Uploader: work in Quarn as the signed-in scientist. "));
    EXPECT_TRUE(
        lines[0].ends_with("point the user to the Quarn web app (https://app.example.test)."));
    EXPECT_EQ(lines[6],
              "quarn_whoami, quarn_activity_summary and quarn_request need the user signed in to "
              "Quarn in the uploader. Only quarn_get_lab_status and quarn_get_project need the "
              "laboratory API key.");
    EXPECT_EQ(lines[8],
              "Discover endpoints with quarn_find_routes \u2014 do not guess paths. Call one with "
              "quarn_request(\"GET\", path, query); it returns raw JSON, so read it rather than "
              "assuming a shape, and note that pagination parameters differ per endpoint.");
    EXPECT_TRUE(lines[2].find("quarn_request(\"GET\", \"/my-experiments\") \u2014 the internal") !=
                std::string::npos);

    // server_info carries the same instructions text that instructions() builds for the same URL.
    const auto info = prompts::server_info("https://app.example.test");
    EXPECT_EQ(info.name, "korvane-quarn");
    EXPECT_EQ(info.version, "0.4.0");
    EXPECT_EQ(info.instructions, text);
}

// The comparison is on the serialized text, so key order within each descriptor, prompt order, and
// every title and argument description must match exactly.
TEST(McpPrompts, ListIsTheThreeDescriptorsInOrder) {
    EXPECT_EQ(
        prompts::list().dump(),
        R"({"prompts":[)"
        R"({"name":"project_overview","title":"Overview of my Quarn projects","description":"Your projects by status, and what ran in them recently.","arguments":[]},)"
        R"({"name":"analyze_activity","title":"Summarise recent Quarn activity","description":"What ran recently, by whom, and how it ended.","arguments":[{"name":"days","description":"Look-back window in days (default 30).","required":false}]},)"
        R"({"name":"analyze_job","title":"Explain one job and what drove it","description":"A job's result read against its inputs and template.","arguments":[{"name":"job_id","description":"The job id, from quarn_activity_summary or the jobs list.","required":true}]}]})");
}

// The texts built with no arguments serve as the base. Each case below expects either that base
// unchanged or the base plus "\n\nRequested: name = value.".
TEST(McpPrompts, ArgumentsAreAppendedAsGiven) {
    const std::string job = prompt_text("analyze_job", json());
    const auto job_lines = lines_of(job);
    ASSERT_EQ(job_lines.size(), 8u);
    EXPECT_EQ(job_lines[0], "Explain one analysis job end to end.");
    EXPECT_EQ(job_lines[2],
              "1. quarn_request GET /analysis/jobs/{id} \u2014 status, state, timing, and the "
              "template + version it ran.");
    // With no arguments, project_overview and analyze_activity each give seven lines, and
    // analyze_job gives eight.
    EXPECT_EQ(lines_of(prompt_text("project_overview", json())).size(), 7u);
    const std::string activity = prompt_text("analyze_activity", json());
    EXPECT_EQ(lines_of(activity).size(), 7u);
    EXPECT_EQ(lines_of(activity)[6],
              "Attribute honestly: report who triggered the work, and if none of it is the "
              "signed-in user, say that plainly.");

    const struct {
        std::string name;
        json arguments;
        std::string text;  // "<none>": no such prompt
    } cases[] = {
        {"analyze_activity", {{"days", 7}}, activity + "\n\nRequested: days = 7."},
        {"analyze_activity", {{"days", 2.5}}, activity + "\n\nRequested: days = 2.5."},
        {"analyze_activity", {{"days", "30"}}, activity + "\n\nRequested: days = 30."},
        {"analyze_activity", {{"recent", true}}, activity + "\n\nRequested: recent = true."},
        {"analyze_activity", {{"days", ""}}, activity + "\n\nRequested: days = ."},
        {"analyze_activity",
         {{"days", " a, b = c "}},
         activity + "\n\nRequested: days =  a, b = c ."},
        {"analyze_job", json::object(), job},
        {"analyze_job", {{"job_id", {{"id", 1}}}}, job},
        {"analyze_job", {{"job_id", nullptr}, {"x", json::array()}}, job},
        {"Analyze_job", json::object(), "<none>"},
        {"analyze_job ", json::object(), "<none>"},
        {"", json::object(), "<none>"},
    };
    // Each failure names the prompt and its dumped arguments, so the failing case can be told
    // apart.
    for (const auto& c : cases) {
        EXPECT_EQ(prompt_text(c.name, c.arguments), c.text) << c.name << " " << c.arguments.dump();
    }

    // An undeclared argument is written too, in either order.
    const std::string both = prompt_text("analyze_job", {{"job_id", "J-7"}, {"verbose", "yes"}});
    // With two arguments, either order of the pairs is accepted, each joined by ", ".
    EXPECT_THAT(both, ::testing::AnyOf(job + "\n\nRequested: job_id = J-7, verbose = yes.",
                                       job + "\n\nRequested: verbose = yes, job_id = J-7."));
}

}  // namespace
}  // namespace korvane::mcp
