// The browser-open scope: the URLs that a page may hand to the system
// browser.
#pragma once

#include <expected>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::manifest {

class OpenScope {
  public:
    // Allows nothing.
    OpenScope() = default;

    // The scope of exactly these URLs: one expression of alternatives, each
    // URL escaped so that its dots and other signs stand for themselves.
    static std::expected<OpenScope, std::string> of_urls(const std::vector<std::string>& urls);

    // Compiles an expression once. The alternatives are grouped before they
    // are anchored ("^(?:A|B)$"), so a URL must match one of them as a whole.
    static std::expected<OpenScope, std::string> compile(std::string expression);

    bool allows(std::string_view url) const;

    // The configured expression, without the anchors.
    const std::string& expression() const { return expression_; }

  private:
    OpenScope(std::string expression, std::shared_ptr<const std::regex> pattern)
        : expression_(std::move(expression)), pattern_(std::move(pattern)) {}

    std::string expression_;
    std::shared_ptr<const std::regex> pattern_;
};

// `text` with every regular-expression sign escaped.
std::string regex_escape(std::string_view text);

}  // namespace korvane::manifest
