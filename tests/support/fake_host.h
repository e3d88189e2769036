// A desktop host without a display: it records window requests, dialogs,
// opened URLs and the events delivered to pages, and lets a test play the
// pages (command calls, emits, drops) and the user (dialog answers, menu
// choices). Page calls go through the same channel, permission and origin
// checks as the real host.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace korvane::testing {

class FakeHost;

class FakeWindow final : public host::Window {
  public:
    FakeWindow(FakeHost& host, host::WindowOptions options);

    const std::string& label() const override { return options_.label; }
    host::Status show() override;
    host::Status hide() override;
    host::Status close() override;
    host::Status set_focus() override;
    host::Status unminimize() override;
    host::Status request_user_attention() override;
    host::Result<host::PhysicalPosition> outer_position() override;
    host::Status set_outer_position(host::PhysicalPosition position) override;
    host::Result<double> scale_factor() override;
    host::Result<host::WindowInfo> info() override;
    host::Status set_icon(const host::Image& icon) override;
    host::Status eval(std::string script) override;
    void eval_with_result(std::string script, EvalDone done) override;

    const host::WindowOptions& options() const { return options_; }
    // Every request in order: "show", "hide", "close", "focus",
    // "unminimize", "attention", "move 10,20", "icon 32x32", "eval <script>".
    std::vector<std::string> requests() const;
    bool closed() const;
    // The page's URL (an own page's full URL or the external one).
    std::string url() const;

    // Test controls.
    void set_position(host::PhysicalPosition position);
    void set_scale(double scale);
    // Makes the queries fail with Failed and this text (none: they answer).
    void fail_queries(std::optional<std::string> reason);
    void navigate(std::string url);

  private:
    friend class FakeHost;
    host::Status record(std::string request);
    // Fails when closed or told to fail queries; main lock held.
    host::Status queryable() const;

    FakeHost& host_;
    host::WindowOptions options_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    bool closed_ = false;
    bool visible_ = true;
    host::PhysicalPosition position_{100, 100};
    double scale_ = 1.0;
    std::optional<std::string> query_failure_;
    std::string url_;
};

class FakeHost final : public host::Host {
  public:
    explicit FakeHost(std::shared_ptr<const manifest::AppContext> context);

    // Creates the declared window and calls the setup, then returns; quit()
    // later calls the exit hook once.
    int run(host::SetupHook setup, host::ExitHook on_exit) override;
    void quit() override;
    void run_on_main(std::function<void()> task) override { task(); }
    bool is_main_thread() const override { return true; }

    std::shared_ptr<host::Window> window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    host::Result<std::shared_ptr<host::Window>> create_window(host::WindowOptions options) override;
    host::Status set_menu(host::Menu menu) override;
    void message_dialog(host::MessageDialog dialog, std::function<void(bool)> done) override;
    host::Status open_path(const std::filesystem::path& path) override;
    // Reads the size from the PNG header; the pixels are left blank.
    host::Result<host::Image> decode_png(std::string_view bytes) override;

    // ---- what the test sees ----
    std::shared_ptr<FakeWindow> fake_window(std::string_view label);
    std::vector<std::string> created_labels() const;
    std::optional<host::Menu> menu() const;
    std::vector<host::MessageDialog> message_dialogs() const;
    // The choosers shown; a request refused while one was open shows none.
    std::vector<host::FileDialog> file_dialogs() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::filesystem::path> opened_paths() const;
    bool quit_requested() const;
    int exit_hook_calls() const;

    struct Delivery {
        std::string window;
        std::string origin;
        std::string event;
        std::string payload;
        host::ListenerId listener;
    };
    std::vector<Delivery> deliveries() const;

    // ---- what the test does ----
    // A call from the page at `url` in window `label`; the future holds the
    // channel's answer once given.
    std::future<host::Answer> call(const std::string& label, const std::string& url,
                                   const std::string& command,
                                   nlohmann::json args = nlohmann::json::object());
    // The same, waiting up to `timeout` for the answer.
    std::optional<host::Answer> call_and_wait(
        const std::string& label, const std::string& url, const std::string& command,
        nlohmann::json args = nlohmann::json::object(),
        std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void answer_message(std::size_t index, bool accepted);
    void answer_file(std::size_t index, std::vector<std::string> chosen);
    // The chooser goes without an answer, as when its window closes.
    void dismiss_file(std::size_t index);
    void choose_menu(const std::string& id) { report_menu(id); }
    void drop(const std::string& label, const host::DragEvent& event) { report_drag(label, event); }
    void page_gone(const std::string& label) { forget_page(label); }
    // Makes URLs fail to open with Failed and this text (none: they open).
    void fail_launches(std::optional<std::string> reason);
    // Plays the pages: called with the window's label and the script after
    // every script a window is asked to run (not under any lock of the host).
    using EvalHook = std::function<void(const std::string& label, const std::string& script)>;
    void on_eval(EvalHook hook);
    // Plays the user noticing a window that asks for attention: called with
    // the window's label after it asked (not under any lock of the host).
    using AttentionHook = std::function<void(const std::string& label)>;
    void on_attention(AttentionHook hook);

  protected:
    void deliver_to_page(const std::string& label, const std::string& origin,
                         const PageEvent& event) override;
    host::Status launch_url(const std::string& url) override;
    void show_file_dialog(host::FileDialog dialog, FileChosen done) override;

  private:
    friend class FakeWindow;
    void window_closed(const std::string& label);
    void evaluated(const std::string& label, const std::string& script);
    void attention_asked(const std::string& label);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeWindow>> windows_;
    std::vector<std::string> created_;
    std::optional<host::Menu> menu_;
    std::vector<host::MessageDialog> message_dialogs_;
    std::vector<std::function<void(bool)>> message_answers_;
    std::vector<host::FileDialog> file_dialogs_;
    std::vector<std::function<void(std::vector<std::string>)>> file_answers_;
    std::vector<std::string> opened_urls_;
    std::vector<std::filesystem::path> opened_paths_;
    std::optional<std::string> launch_failure_;
    std::vector<Delivery> deliveries_;
    host::ExitHook exit_hook_;
    bool quit_ = false;
    int exit_calls_ = 0;
    EvalHook eval_hook_;
    AttentionHook attention_hook_;
};

// The context built from the compiled-in configuration with a small page.
std::shared_ptr<const manifest::AppContext> test_app_context(const AppConfig& config = AppConfig{});

}  // namespace korvane::testing
