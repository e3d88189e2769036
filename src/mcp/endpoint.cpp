#include "mcp/endpoint.h"

namespace korvane::mcp::endpoint {
namespace fs = std::filesystem;

fs::path path_in(const fs::path& data_dir) {
    return data_dir / "mcp" / "endpoint.json";
}

void remove(const fs::path& data_dir) {
    std::error_code ignored;
    fs::remove(path_in(data_dir), ignored);
}

}  // namespace korvane::mcp::endpoint
