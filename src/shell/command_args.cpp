// Taking the page's arguments out of its JSON object, with the texts the page
// receives when a key is missing or holds the wrong type.
#include "shell/command_table.h"

namespace korvane::shell {
namespace {

using nlohmann::json;

// The JSON reader's description of a value that is not what was expected.
std::string mismatch(const json& value, std::string_view expected) {
    std::string got;
    switch (value.type()) {
        case json::value_t::null:
            got = "null";
            break;
        case json::value_t::boolean:
            got = "boolean `" + value.dump() + "`";
            break;
        case json::value_t::string:
            got = "string " + value.dump();
            break;
        case json::value_t::number_integer:
            got = "integer `" + value.dump() + "`";
            break;
        case json::value_t::number_unsigned:
            got = "integer `" + value.dump() + "`";
            break;
        case json::value_t::number_float:
            got = "floating point `" + value.dump() + "`";
            break;
        case json::value_t::array:
            got = "sequence";
            break;
        case json::value_t::object:
            got = "map";
            break;
        default:
            got = "value";
            break;
    }
    // A number of the right kind but out of range is a wrong value, not a wrong type.
    const bool out_of_range =
        expected == "u64" && value.is_number_integer() && value.get<std::int64_t>() < 0;
    return std::string(out_of_range ? "invalid value: " : "invalid type: ") + got + ", expected " +
           std::string(expected);
}

// The value under `key`, or the "missing required key" text. A payload that
// is not an object holds no keys.
std::expected<const json*, std::string> find(const json& args, std::string_view command,
                                             std::string_view key) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    return std::unexpected(invalid_args_text(
        key, command,
        "command " + std::string(command) + " missing required key " + std::string(key)));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

std::expected<std::string, std::string> take_string(const json& args, std::string_view command,
                                                    std::string_view key) {
    auto value = find(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
        return std::unexpected(invalid_args_text(key, command, mismatch(**value, "a string")));
    }
    return (*value)->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> take_string_list(const json& args,
                                                                      std::string_view command,
                                                                      std::string_view key) {
    auto value = find(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) {
        return std::unexpected(
            invalid_args_text(key, command, mismatch(**value, "a sequence of strings")));
    }
    std::vector<std::string> out;
    for (const json& item : **value) {
        if (!item.is_string()) {
            return std::unexpected(invalid_args_text(key, command, mismatch(item, "a string")));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<bool, std::string> take_flag(const json& args, std::string_view command,
                                           std::string_view key) {
    auto value = find(args, command, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) {
        return std::unexpected(invalid_args_text(key, command, mismatch(**value, "a boolean")));
    }
    return (*value)->get<bool>();
}

std::expected<std::uint64_t, std::string> take_u64(const json& args, std::string_view command,
                                                   std::string_view key) {
    auto value = find(args, command, key);
    if (!value) return std::unexpected(value.error());
    const json& v = **value;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    return std::unexpected(invalid_args_text(key, command, mismatch(v, "u64")));
}

}  // namespace korvane::shell
