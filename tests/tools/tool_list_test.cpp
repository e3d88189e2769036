/*
 * Checks advertised_tools, the descriptor list offered to clients, which depends only on an
 * optional preflight Report. Without a report the list must serialise exactly to kFullList. A
 * failed core, or "orientation" among the degraded names, must drop quarn_whoami and leave the
 * other six descriptors equal to what they were. withdraws_whoami must agree with which list comes
 * back. The two helpers turn a descriptor list into its client-facing JSON text or into its names
 * in order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/records.h"
#include "mcp/tools.h"

namespace korvane::mcp::tools {
namespace {

// ordered_json keeps keys in the order each to_json inserted them, and dump() writes no
// whitespace, so the text matches kFullList only if both key order and content agree.
std::string list_text(const std::vector<ToolDescriptor>& tools) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& tool : tools)
        list.push_back(tool.to_json());
    return list.dump();
}

// Names in list order, so a comparison checks both which tools are offered and their order.
std::vector<std::string> names(const std::vector<ToolDescriptor>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools)
        out.push_back(tool.name);
    return out;
}

// The whole list as a client receives it: each descriptor's own keys in the
// order name, description, inputSchema; the schemas' keys sorted.
constexpr std::string_view kFullList =
    R"([{"name":"local_get_uploader_status","description":"Call this when another tool is refused, or the user asks whether the connection works. Reports which tools are ready, which credential any other one is waiting for, and what the user must do in the uploader app to fix it. Reads local state only; makes no request to Quarn.","inputSchema":{"properties":{},"type":"object"}},)"
    R"({"name":"quarn_whoami","description":"Report which Quarn user this uploader is signed in as. Reads the internal API as that person; makes no change. Use it first to confirm whose permissions an action would use.","inputSchema":{"properties":{},"type":"object"}},)"
    R"({"name":"quarn_activity_summary","description":"Recent Quarn activity — jobs and sessions — in one call, newest first: what ran, when, its status, and who triggered it. Prefer this over paging /analysis/* by hand for a 'what happened lately' question. Argument: days (default 30).","inputSchema":{"properties":{"days":{"description":"Look-back window in days (default 30).","type":"number"}},"type":"object"}},)"
    R"({"name":"quarn_get_lab_status","description":"Report this laboratory's status in Quarn: its licences, quotas and upload state. Reads only; changes nothing.","inputSchema":{"properties":{},"type":"object"}},)"
    R"({"name":"quarn_get_project","description":"Read one project by its id, for example RVEU:2026:00042. Only projects in this uploader's own laboratory can be read: an id from another facility is refused without contacting Quarn, and a project from another laboratory is withheld from the answer.","inputSchema":{"properties":{"project_id":{"description":"Public project id, {Facility}:{Year}:{Code}.","type":"string"}},"required":["project_id"],"type":"object"}},)"
    R"({"name":"quarn_find_routes","description":"Search Quarn's internal API for endpoints, by path or capability. Returns matching routes and whether this uploader has a recorded response shape for each. Write methods are listed for reference; this version sends only GET. Makes no request to Quarn.","inputSchema":{"properties":{"query":{"description":"Path or capability substring; empty lists all.","type":"string"}},"type":"object"}},)"
    R"({"name":"quarn_request","description":"Call one Quarn internal-API endpoint as the signed-in user. `path` must be one quarn_find_routes returned. This version sends GET only and cannot create or change anything. A GET that grants access needs read-write mode and asks the user first. Returns raw JSON — read it rather than assuming a shape.","inputSchema":{"properties":{"method":{"description":"GET (writes are not implemented yet).","type":"string"},"path":{"description":"A path from quarn_find_routes, e.g. /analysis/jobs.","type":"string"},"query":{"description":"Optional query parameters.","type":"object"}},"required":["method","path"],"type":"object"}}])";

// Indices follow kFullList's order: 2 is quarn_activity_summary and 6 is quarn_request.
TEST(ToolListTest, WithoutAReportAllSevenToolsAreWrittenExactly) {
    const auto tools = advertised_tools(std::nullopt);
    EXPECT_EQ(list_text(tools), kFullList);
    // The dashes are em dashes, U+2014.
    EXPECT_NE(tools[2].description.find("activity \xE2\x80\x94 jobs and sessions \xE2\x80\x94 in"),
              std::string::npos);
    EXPECT_NE(tools[6].description.find("raw JSON \xE2\x80\x94 read it"), std::string::npos);
}

// The match on "orientation" is exact: other case or added blanks don't count, nor does an
// orientation probe marked Gone unless its name is also in the degraded list. An inconclusive
// report withdraws nothing.
TEST(ToolListTest, OnlyAFailedCoreOrExactlyOrientationDegradedWithdrawsWhoami) {
    const std::vector<std::string> all = {"local_get_uploader_status",
                                          "quarn_whoami",
                                          "quarn_activity_summary",
                                          "quarn_get_lab_status",
                                          "quarn_get_project",
                                          "quarn_find_routes",
                                          "quarn_request"};
    std::vector<std::string> without_whoami = all;
    // Index 1 is quarn_whoami, second in the full list.
    without_whoami.erase(without_whoami.begin() + 1);

    struct Case {
        const char* why;
        std::optional<Report> report;
        bool offered;
    };
    const std::vector<Case> cases = {
        {"no preflight yet", std::nullopt, true},
        {"a clean report", Report{}, true},
        {"core failed", Report{{}, {}, true, false}, false},
        {"orientation degraded", Report{{}, {"orientation"}, false, false}, false},
        {"orientation among others", Report{{}, {"jobs", "orientation"}, false, false}, false},
        {"other capabilities degraded", Report{{}, {"jobs", "projects", "sessions"}, false, false},
         true},
        {"orientation in another case or with a blank",
         Report{{}, {"Orientation", "orientation ", "ORIENTATION", " orientation"}, false, false},
         true},
        {"inconclusive", Report{{}, {}, false, true}, true},
        {"an orientation probe gone but not degraded",
         Report{{{"/users/current", "orientation", Verdict::Gone, true}}, {}, false, false}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto tools = advertised_tools(c.report);
        EXPECT_EQ(names(tools), c.offered ? all : without_whoami);
        // withdraws_whoami must agree with the list itself, the same rule status_test checks
        // against the status output.
        EXPECT_EQ(withdraws_whoami(c.report), !c.offered);
    }
}

// This compares descriptors with ToolDescriptor's equality, not just their names, so every field
// of the other six must be unchanged.
TEST(ToolListTest, WithdrawingWhoamiLeavesTheOtherDescriptorsAsTheyWere) {
    auto all = advertised_tools(std::nullopt);
    all.erase(all.begin() + 1);
    // Uses the core-failed report; removing whoami from the no-report list by hand must give the
    // same vector.
    EXPECT_EQ(advertised_tools(Report{{}, {}, true, false}), all);
}

}  // namespace
}  // namespace korvane::mcp::tools
