// The agent access state behind its own mutex. The shell creates it at start
// and stops the running server at exit; agent access fills in the rest.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "poison_lock.h"

namespace korvane::mcp {

// The handle of a running MCP server: its address and the sending end of its
// stop signal. Sending the signal, or dropping the handle, stops the server.
class RunningServer {
public:
    RunningServer(std::string address, std::promise<void> stop)
        : address_(std::move(address)), stop_(std::move(stop)) {}

    const std::string& address() const { return address_; }

    // A receiver that has already gone is ignored.
    void send_stop() {
        if (sent_) return;
        sent_ = true;
        try {
            stop_.set_value();
        } catch (const std::future_error&) {
        }
    }

private:
    std::string address_;
    std::promise<void> stop_;
    bool sent_ = false;
};

struct McpInner {
    // The running server, if any. Whoever takes it out leaves the slot empty
    // and stops the server after releasing the lock.
    std::optional<RunningServer> server;
};

inline constexpr const char* kPoisonedLine = "agent state mutex was poisoned; recovering";

using McpGuard = PoisonGuard<McpInner>;

// The shared handle to the agent state.
class McpState {
public:
    // Switched off, no server.
    McpState() : cell_(std::make_shared<Cell>()) {}

    // Takes the lock, taking over a poisoned one with kPoisonedLine. Never
    // held together with the AppState lock, nor across a wait.
    McpGuard lock() const { return McpGuard(cell_->lock, cell_->inner, kPoisonedLine); }

private:
    struct Cell {
        PoisonableMutex lock;
        McpInner inner;
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace korvane::mcp
