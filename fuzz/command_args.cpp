// The command table's argument checks on whatever JSON the page sends
// (`take_string`, `take_string_list`, `take_flag`, `take_u64`), and the calls
// of the commands with arguments that stay in this process: the laboratory's
// project without a stored key, and the agent commands.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "shell/command_table.h"
#include "support/fuzz.h"

namespace {

using nlohmann::json;
namespace shell = korvane::shell;

constexpr std::string_view kCommand = "fuzzed_command";
constexpr std::string_view kKeys[] = {"folder",  "paths",     "id",      "key",
                                      "enabled", "readWrite", "approved"};

// A refusal names the key and the command, and reaches the page as JSON.
template <class T>
void check_refusal(const std::expected<T, std::string>& taken, std::string_view key) {
    if (taken) return;
    const std::string prefix =
        "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
    KORVANE_FUZZ_CHECK(taken.error().starts_with(prefix), taken.error());
    (void)json(taken.error()).dump();
}

void check_takes(const json& args) {
    for (const std::string_view key : kKeys) {
        const json* value = nullptr;
        if (args.is_object() && args.contains(key)) value = &args[std::string(key)];

        const auto text = shell::take_string(args, kCommand, key);
        check_refusal(text, key);
        KORVANE_FUZZ_CHECK(text.has_value() == (value != nullptr && value->is_string()),
                           "a string is taken exactly when there is one");
        if (text) KORVANE_FUZZ_CHECK(*text == value->get<std::string>(), "the string as sent");

        const auto list = shell::take_string_list(args, kCommand, key);
        check_refusal(list, key);
        if (list) {
            KORVANE_FUZZ_CHECK(value->is_array() && value->size() == list->size(), "every item");
        }

        const auto flag = shell::take_flag(args, kCommand, key);
        check_refusal(flag, key);
        KORVANE_FUZZ_CHECK(flag.has_value() == (value != nullptr && value->is_boolean()),
                           "a flag is taken exactly when there is one");

        const auto count = shell::take_u64(args, kCommand, key);
        check_refusal(count, key);
        if (count) {
            KORVANE_FUZZ_CHECK(value->is_number_integer() && *value == *count, "the number sent");
        } else if (value != nullptr && value->is_number_unsigned()) {
            KORVANE_FUZZ_CHECK(false, "an unsigned integer is a u64");
        }
    }
}

// Calls one command as the page would and checks that it is answered once,
// at once (there is no task pool), with a value the page can read.
void check_call(const shell::CommandContext& context, std::string name, const json& args) {
    std::optional<korvane::host::Answer> answer;
    int answers = 0;
    korvane::host::CommandCall call{name, args, "main", "korvane://localhost",
                                    korvane::host::Responder(name, [&](korvane::host::Answer a) {
                                        ++answers;
                                        answer = std::move(a);
                                    })};
    KORVANE_FUZZ_CHECK(shell::dispatch_command(context, call), "the command is in the table");
    KORVANE_FUZZ_CHECK(answers == 1 && answer.has_value(), "answered once, before returning");
    (void)answer->value.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json args = json::parse(korvane::fuzz::as_text(data, size), nullptr,
                                  /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;
    check_takes(args);

    // No key is stored, so the project read ends before any request.
    static const shell::CommandContext kContext{korvane::AppState(), korvane::mcp::McpState(),
                                                nullptr};
    for (const char* name :
         {"get_experiment_details", "agent_set_enabled", "agent_set_mode", "agent_decide"}) {
        check_call(kContext, name, args);
    }
    return 0;
}
