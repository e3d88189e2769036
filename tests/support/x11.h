// A private X display for window tests, and the X and ImageMagick tools the
// tests use to look at it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvane::testing {

struct ProgramResult {
    int status = -1;  // the exit status; -1 when a signal ended it
    std::string out;  // standard output
};

// Runs a program (argv[0] looked up in PATH) with the current environment;
// none when it could not be started or outlived the timeout (then killed).
std::optional<ProgramResult> run_program(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// An Xvfb server on a display number it picks itself, with DISPLAY (and the
// X11 backend of GTK) set for the life of the object.
class XvfbDisplay {
  public:
    explicit XvfbDisplay(const std::string& screen = "1280x1024x24");
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
    std::optional<ScopedEnv> display_;
    std::optional<ScopedEnv> backend_;
    std::optional<ScopedEnv> wayland_;
};

// The build tree's directory for what tests leave for people to look at.
std::filesystem::path artifact_dir();

// A screenshot of one window (an X window id) or of the whole screen ("root")
// with ImageMagick's import.
bool screenshot(const std::filesystem::path& png, const std::string& window = "root");

// The red, green and blue of one pixel of an image file.
std::optional<std::array<std::uint8_t, 3>> pixel_at(const std::filesystem::path& image, int x,
                                                    int y);

}  // namespace korvane::testing
