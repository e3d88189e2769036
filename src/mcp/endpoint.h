// The discovery file `endpoint.json` through which the bridge finds the
// running application.
#pragma once

#include <filesystem>

namespace korvane::mcp::endpoint {

// The discovery file's path in the data directory's `mcp` directory.
std::filesystem::path path_in(const std::filesystem::path& data_dir);

// Deletes the discovery file; a missing file or any other error is ignored.
void remove(const std::filesystem::path& data_dir);

}  // namespace korvane::mcp::endpoint
