#include "credentials.h"

#include <cstdlib>
#include <string>

namespace korvane::credentials {
namespace fs = std::filesystem;

std::optional<fs::path> quarn_dir() {
    auto nonempty = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    if (const char* home = nonempty("HOME")) return fs::path(home) / ".quarn";
    if (const char* profile = nonempty("USERPROFILE")) return fs::path(profile) / ".quarn";
    const char* drive = std::getenv("HOMEDRIVE");
    const char* home_path = std::getenv("HOMEPATH");
    if (drive != nullptr && home_path != nullptr) {
        return fs::path(std::string(drive) + home_path) / ".quarn";
    }
    return std::nullopt;
}

}  // namespace korvane::credentials
