// Times how long after its launch a program first shows a given colour on
// the X display: the program is started here, and the whole screen is read
// every few milliseconds until a horizontal run of at least `run` pixels of
// that colour (within a tolerance per channel) appears.
//
//   ui_first_render RRGGBB RUN TIMEOUT_MS -- PROGRAM [ARGS...]
//
// Prints the milliseconds from the launch to the first sight, or fails.
// The program's standard output goes to standard error; it is sent SIGTERM
// afterwards and waited for.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

bool sees_run(XImage* image, int r, int g, int b, int run) {
    constexpr int kTolerance = 6;
    for (int y = 0; y < image->height; ++y) {
        int length = 0;
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const int pr = static_cast<int>((pixel >> 16) & 0xff);
            const int pg = static_cast<int>((pixel >> 8) & 0xff);
            const int pb = static_cast<int>(pixel & 0xff);
            if (std::abs(pr - r) <= kTolerance && std::abs(pg - g) <= kTolerance &&
                std::abs(pb - b) <= kTolerance) {
                if (++length >= run) return true;
            } else {
                length = 0;
            }
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || std::string(argv[4]) != "--") {
        std::fprintf(stderr, "usage: ui_first_render RRGGBB RUN TIMEOUT_MS -- PROGRAM [ARGS...]\n");
        return 2;
    }
    const unsigned long colour = std::strtoul(argv[1], nullptr, 16);
    const int r = static_cast<int>((colour >> 16) & 0xff);
    const int g = static_cast<int>((colour >> 8) & 0xff);
    const int b = static_cast<int>(colour & 0xff);
    const int run = std::atoi(argv[2]);
    const auto timeout = std::chrono::milliseconds(std::atol(argv[3]));

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "ui_first_render: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);

    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // Only the figure goes to standard output.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(argv[5], argv + 5);
        std::perror("ui_first_render: exec");
        _exit(127);
    }

    int status = 1;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - started > timeout) {
            std::fprintf(stderr, "ui_first_render: the colour did not appear in time\n");
            break;
        }
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "ui_first_render: the program ended first\n");
            XCloseDisplay(display);
            return 1;
        }
        XImage* image =
            XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        const bool seen = image != nullptr && sees_run(image, r, g, b, run);
        if (image != nullptr) XDestroyImage(image);
        if (seen) {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            std::printf(
                "%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
            status = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    XCloseDisplay(display);
    return status;
}
