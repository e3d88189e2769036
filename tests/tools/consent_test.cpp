/*
 * Tests class_of, which sorts a tool call into a ConsentClass or refuses it with an error carrying
 * a kind, a message and a hint. For quarn_request, the class follows the catalogued effect of the
 * method and path: reads pass, reads that hand out access need confirmation, and writes, methods a
 * route does not take, paths that are not plain and routes outside the catalogue are refused.
 * Other tool names are looked up in a fixed table, and a name not in the table needs confirmation.
 * kOrigin is the web app origin that a write refusal's hint names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/consent.h"
#include "mcp/tools.h"

namespace korvane::mcp::consent {
namespace {

using json = nlohmann::json;

constexpr std::string_view kOrigin = "https://app.example.test";

TEST(ClassOfTest, QuarnRequestIsClassifiedByTheEffectOfItsRoute) {
    struct Case {
        const char* why;
        json args;
        // The class, or the message of the refusal.
        std::variant<ConsentClass, std::string> expected;
    };
    // Methods are matched without regard to case and appear upper-cased in messages. Missing or
    // malformed arguments lead to an empty path, so the message starts with a space.
    const std::vector<Case> cases = {
        {"a read", json{{"method", "GET"}, {"path", "/users/current"}}, ConsentClass::Read},
        {"the method defaults to GET", json{{"path", "/analysis/jobs"}}, ConsentClass::Read},
        {"a read that hands out access", json{{"method", "get"}, {"path", "/share-links"}},
         ConsentClass::AlwaysConfirm},
        {"a method that is not text counts as GET", json{{"method", 7}, {"path", "/tokens/L1"}},
         ConsentClass::AlwaysConfirm},
        {"a write is refused before anyone is asked",
         json{{"method", "delete"}, {"path", "/analysis/jobs/42"}},
         "DELETE /analysis/jobs/42 would change Quarn, and this version can only read."},
        {"a GET that writes", json{{"path", "/bucket-data/create-folder"}},
         "GET /bucket-data/create-folder would change Quarn, and this version can only read."},
        {"a method the route does not take", json{{"method", "HEAD"}, {"path", "/share-links"}},
         "HEAD is not allowed on /share-links."},
        {"no arguments: GET on the empty path", json(nullptr), " is not a plain path."},
        {"arguments that are not an object", json::array({"GET", "/users/current"}),
         " is not a plain path."},
        {"a path that is not text", json{{"path", json::array({"/users/current"})}},
         " is not a plain path."},
        {"an encoded separator reaching a grant",
         json{{"method", "GET"}, {"path", "/projects/%2F..%2Fshare-links"}},
         "/projects/%2F..%2Fshare-links is not a plain path."},
        {"a route that is not catalogued", json{{"path", "/admin/users"}},
         "/admin/users is not a route this uploader knows."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto found = class_of("quarn_request", c.args, kOrigin);
        // The variant holds either the class expected or the exact refusal message.
        if (const auto* wanted = std::get_if<ConsentClass>(&c.expected)) {
            ASSERT_TRUE(found.has_value()) << found.error();
            // Classes are compared by wire name, so a failure prints readable text.
            EXPECT_EQ(wire_name(*found), wire_name(*wanted));
        } else {
            // wire_name(*found) is evaluated only when the assertion fails, that is, when a class
            // was found.
            ASSERT_FALSE(found.has_value()) << wire_name(*found);
            EXPECT_EQ(found.error().message, std::get<std::string>(c.expected));
            EXPECT_EQ(found.error().kind, ErrorKind::NotAllowed);
        }
    }
}

TEST(ClassOfTest, WriteRefusalNamesTheWebApp) {
    const auto found =
        class_of("quarn_request", json{{"method", "POST"}, {"path", "/projects"}}, kOrigin);
    ASSERT_FALSE(found.has_value());
    // The origin appears in brackets after the name of the web app.
    EXPECT_EQ(found.error().hint,
              "No request was made. Ask the user to do this in the Quarn web "
              "app (https://app.example.test).");
}

// Of the tools on offer only quarn_request can ever need the user's approval.
TEST(ClassOfTest, EveryOtherOfferedToolIsARead) {
    for (const auto& tool : tools::advertised_tools(std::nullopt)) {
        if (tool.name == "quarn_request") continue;
        // A null, an empty object and a DELETE method must all make no difference to tools other
        // than quarn_request.
        for (const json& args : {json(nullptr), json::object(), json{{"method", "DELETE"}}}) {
            const auto found = class_of(tool.name, args, kOrigin);
            ASSERT_TRUE(found.has_value()) << tool.name;
            EXPECT_EQ(*found, ConsentClass::Read) << tool.name;
        }
    }
}

TEST(ClassOfTest, OtherNamesComeFromTheTableOrNeedConfirmation) {
    struct Case {
        std::string tool;
        ConsentClass expected;
    };
    // Lookup is by exact name: case, a trailing space, a prefix or an extra suffix all miss the
    // table.
    const std::vector<Case> cases = {
        {"local_stat", ConsentClass::Read},
        {"quarn_get_transfer_status", ConsentClass::Read},
        {"quarn_cancel_job", ConsentClass::WriteReversible},
        {"quarn_publish_template_version", ConsentClass::WriteReversible},
        {"quarn_trigger_job", ConsentClass::AlwaysConfirm},
        {"quarn_download_file", ConsentClass::AlwaysConfirm},
        // Not in the table: confirmation, whatever the name suggests.
        {"quarn_read_everything", ConsentClass::AlwaysConfirm},
        {"", ConsentClass::AlwaysConfirm},
        {"Quarn_whoami", ConsentClass::AlwaysConfirm},
        {"quarn_whoami ", ConsentClass::AlwaysConfirm},
        {"quarn_get", ConsentClass::AlwaysConfirm},
        {"quarn_request_x", ConsentClass::AlwaysConfirm},
        {"QUARN_FIND_ROUTES", ConsentClass::AlwaysConfirm},
    };
    for (const auto& c : cases) {
        const auto found = class_of(c.tool, json::object(), kOrigin);
        ASSERT_TRUE(found.has_value()) << c.tool;
        EXPECT_EQ(wire_name(*found), wire_name(c.expected)) << c.tool;
    }
}

}  // namespace
}  // namespace korvane::mcp::consent
