// platform_url_verdicts: reads URLs from standard input, one JSON string per
// line (so that any byte can be written), and prints for each a line "1"
// when it would be sent as written and "0" when not. The differential test
// compares these verdicts with Node's WHATWG URL parser.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "whatwg_url.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto text = nlohmann::json::parse(line, nullptr, false);
        if (!text.is_string()) {
            std::cerr << "platform_url_verdicts: not a JSON string: " << line << '\n';
            return 2;
        }
        std::cout << (korvane::url::parse_as_written(text.get<std::string>()) ? "1\n" : "0\n");
    }
    return 0;
}
