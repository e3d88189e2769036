/*
 * Builds the browser-open scope. of_urls escapes each URL and joins them with '|'. compile wraps
 * the expression in anchors and compiles it once into a shared regex, which allows then tests URLs
 * against. A default-constructed scope has no pattern and allows nothing.
 */
#include "manifest/scope.h"

namespace korvane::manifest {

std::string regex_escape(std::string_view text) {
    static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::expected<OpenScope, std::string> OpenScope::of_urls(const std::vector<std::string>& urls) {
    std::string expression;
    for (const auto& url : urls) {
        if (!expression.empty()) expression += '|';
        expression += regex_escape(url);
    }
    return compile(std::move(expression));
}

// A pattern that does not compile comes back as an error message instead of a thrown regex_error.
std::expected<OpenScope, std::string> OpenScope::compile(std::string expression) {
    try {
        auto pattern =
            std::make_shared<const std::regex>("^(?:" + expression + ")$", std::regex::ECMAScript);
        return OpenScope(std::move(expression), std::move(pattern));
    } catch (const std::regex_error& error) {
        return std::unexpected("invalid browser-open scope " + expression + ": " + error.what());
    }
}

bool OpenScope::allows(std::string_view url) const {
    if (!pattern_) return false;
    // A search, not a whole-string match: the anchors in the pattern are what
    // pins the URL, as the expression is configured.
    return std::regex_search(url.begin(), url.end(), *pattern_);
}

}  // namespace korvane::manifest
