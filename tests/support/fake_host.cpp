/*
 * Provides an in-memory host and windows for tests. Each FakeWindow logs every request it accepts
 * as a short string, updates its own position, visibility and URL under its own mutex, and passes
 * evaluations, attention requests, closes and navigations on to its FakeHost. FakeHost keeps
 * windows, dialogs with their pending callbacks, the menu, opened URLs and paths, and page
 * deliveries under one mutex. Tests read these through accessors, answer dialogs by index and
 * drive page calls through call. Hooks and callbacks are copied or moved out under the lock and
 * invoked after it is released, so they can call back into the host; run creates the main window
 * and runs setup synchronously, with no event loop.
 */
#include "support/fake_host.h"

#include <algorithm>
#include <stdexcept>

namespace korvane::testing {

using nlohmann::json;

// ---- FakeWindow ------------------------------------------------------------

FakeWindow::FakeWindow(FakeHost& host, host::WindowOptions options)
    : host_(host), options_(std::move(options)) {
    // An own page gets its URL from own_page_url; an external page keeps its URL as given.
    if (const auto* page = std::get_if<host::OwnPage>(&options_.page)) {
        url_ = host::own_page_url(page->path);
    } else {
        url_ = std::get<host::ExternalPage>(options_.page).url;
    }
    visible_ = options_.visible;
    if (options_.position) position_ = *options_.position;
}

// Every request passes through here: once the window is closed, all requests fail with the
// window-gone error and nothing more is logged.
host::Status FakeWindow::record(std::string request) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(host::window_gone_error(options_.label));
    requests_.push_back(std::move(request));
    return {};
}

host::Status FakeWindow::show() {
    auto result = record("show");
    // Visibility changes only when the request was accepted.
    if (result) {
        std::lock_guard lock(mutex_);
        visible_ = true;
    }
    return result;
}

host::Status FakeWindow::hide() {
    auto result = record("hide");
    if (result) {
        std::lock_guard lock(mutex_);
        visible_ = false;
    }
    return result;
}

host::Status FakeWindow::close() {
    auto result = record("close");
    if (!result) return result;
    // Closing the main window quits the host and leaves the window open and listed; any other
    // window is marked closed, removed from the host and forgotten by forget_page.
    if (options_.label == host_.context().main_window.label) {
        host_.quit();
        return {};
    }
    {
        // The window's lock is released before window_closed takes the host's lock, so the two
        // locks are never held together.
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    host_.window_closed(options_.label);
    return {};
}

host::Status FakeWindow::set_focus() {
    return record("focus");
}
host::Status FakeWindow::unminimize() {
    return record("unminimize");
}
host::Status FakeWindow::request_user_attention() {
    auto result = record("attention");
    // The attention hook fires only for accepted requests.
    if (result) host_.attention_asked(options_.label);
    return result;
}

// Callers hold mutex_ already. A closed window reports window-gone even when a query failure has
// been injected.
host::Status FakeWindow::queryable() const {
    if (closed_) return std::unexpected(host::window_gone_error(options_.label));
    if (query_failure_) return host::failure(host::ErrorCode::Failed, *query_failure_);
    return {};
}

// Queries are checked but not logged as requests.
host::Result<host::PhysicalPosition> FakeWindow::outer_position() {
    std::lock_guard lock(mutex_);
    if (auto ok = queryable(); !ok) return std::unexpected(ok.error());
    return position_;
}

host::Status FakeWindow::set_outer_position(host::PhysicalPosition position) {
    auto result = record("move " + std::to_string(position.x) + "," + std::to_string(position.y));
    if (result) {
        std::lock_guard lock(mutex_);
        position_ = position;
    }
    return result;
}

host::Result<double> FakeWindow::scale_factor() {
    std::lock_guard lock(mutex_);
    if (auto ok = queryable(); !ok) return std::unexpected(ok.error());
    return scale_;
}

host::Result<host::WindowInfo> FakeWindow::info() {
    std::lock_guard lock(mutex_);
    if (auto ok = queryable(); !ok) return std::unexpected(ok.error());
    host::WindowInfo info;
    info.title = options_.title;
    info.url = url_;
    info.scale_factor = scale_;
    // Sizes are scaled and truncated: an 800x600 inner size at scale 1.5 gives 1200x900. The outer
    // size equals the inner size, and the inner position equals the outer position.
    info.inner_size = {static_cast<std::uint32_t>(options_.inner_size.width * scale_),
                       static_cast<std::uint32_t>(options_.inner_size.height * scale_)};
    info.outer_size = info.inner_size;
    info.outer_position = position_;
    info.inner_position = position_;
    info.visible = visible_;
    info.resizable = options_.resizable;
    return info;
}

host::Status FakeWindow::set_icon(const host::Image& icon) {
    // For example, a 32x32 icon is logged as "icon 32x32".
    return record("icon " + std::to_string(icon.width) + "x" + std::to_string(icon.height));
}

host::Status FakeWindow::eval(std::string script) {
    auto result = record("eval " + script);
    if (result) host_.evaluated(options_.label, script);
    return result;
}

// done runs on the caller's thread before this returns, with the window-gone error or with JSON
// null as the script's result.
void FakeWindow::eval_with_result(std::string script, EvalDone done) {
    auto result = record("eval " + script);
    if (!result) return done(std::unexpected(result.error()));
    host_.evaluated(options_.label, script);
    done(json(nullptr));
}

std::vector<std::string> FakeWindow::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeWindow::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string FakeWindow::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

void FakeWindow::set_position(host::PhysicalPosition position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

void FakeWindow::set_scale(double scale) {
    std::lock_guard lock(mutex_);
    scale_ = scale;
}

// Passing nullopt clears the injected failure.
void FakeWindow::fail_queries(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    query_failure_ = std::move(reason);
}

// The URL is changed under the window's lock, which is released before the host is told the page
// is gone.
void FakeWindow::navigate(std::string url) {
    {
        std::lock_guard lock(mutex_);
        url_ = std::move(url);
    }
    host_.page_gone(options_.label);
}

// ---- FakeHost --------------------------------------------------------------

void FakeHost::on_eval(EvalHook hook) {
    std::lock_guard lock(mutex_);
    eval_hook_ = std::move(hook);
}

// The hook is copied under the lock and called after it is released, so a hook may itself call
// on_eval or other locking methods without deadlocking.
void FakeHost::evaluated(const std::string& label, const std::string& script) {
    EvalHook hook;
    {
        std::lock_guard lock(mutex_);
        hook = eval_hook_;
    }
    if (hook) hook(label, script);
}

void FakeHost::on_attention(AttentionHook hook) {
    std::lock_guard lock(mutex_);
    attention_hook_ = std::move(hook);
}

void FakeHost::attention_asked(const std::string& label) {
    AttentionHook hook;
    {
        std::lock_guard lock(mutex_);
        hook = attention_hook_;
    }
    if (hook) hook(label);
}

FakeHost::FakeHost(std::shared_ptr<const manifest::AppContext> context)
    : Host(std::move(context)) {}

// Returns 1 if the main window cannot be created or setup fails, and 0 once setup succeeds,
// without waiting for quit.
int FakeHost::run(host::SetupHook setup, host::ExitHook on_exit) {
    {
        std::lock_guard lock(mutex_);
        exit_hook_ = std::move(on_exit);
    }
    auto main = create_window(host::WindowOptions::from_settings(context().main_window));
    if (!main) return 1;
    if (setup) {
        auto ready = setup(*this);
        if (!ready) {
            // A failed setup quits, which also fires the exit hook stored above.
            quit();
            return 1;
        }
    }
    return 0;
}

// Only the first call sets quit_, moves the exit hook out and counts it; later calls return at
// once, so the hook runs at most once. If run never stored a hook, exit_calls_ stays 0.
void FakeHost::quit() {
    host::ExitHook hook;
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        quit_ = true;
        hook = std::move(exit_hook_);
        if (hook) ++exit_calls_;
    }
    if (hook) hook(*this);
}

// Closed windows have been removed from windows_, so looking one up gives nullptr.
std::shared_ptr<FakeWindow> FakeHost::fake_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    for (const auto& win : windows_) {
        if (win->label() == label) return win;
    }
    return nullptr;
}

std::shared_ptr<host::Window> FakeHost::window(std::string_view label) {
    return fake_window(label);
}

std::vector<std::string> FakeHost::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& win : windows_)
        labels.push_back(win->label());
    return labels;
}

// Fails after quit, for an empty label, or for a label an open window already uses. A label can be
// reused after its window closes, while created_ keeps every label ever created, in order.
host::Result<std::shared_ptr<host::Window>> FakeHost::create_window(host::WindowOptions options) {
    std::lock_guard lock(mutex_);
    if (quit_) return std::unexpected(host::closing_error());
    if (options.label.empty())
        return host::failure(host::ErrorCode::InvalidArgument, "a window needs a label");
    for (const auto& win : windows_) {
        if (win->label() == options.label) {
            return host::failure(host::ErrorCode::InvalidArgument,
                                 "a window labelled " + options.label + " already exists");
        }
    }
    created_.push_back(options.label);
    auto win = std::make_shared<FakeWindow>(*this, std::move(options));
    windows_.push_back(win);
    return win;
}

void FakeHost::window_closed(const std::string& label) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(windows_, [&](const auto& win) { return win->label() == label; });
    }
    forget_page(label);
}

host::Status FakeHost::set_menu(host::Menu menu) {
    // The menu is checked before locking; an invalid menu leaves the previous one in place.
    if (auto checked = host::check_menu(menu); !checked) return checked;
    std::lock_guard lock(mutex_);
    menu_ = std::move(menu);
    return {};
}

// Each dialog and its callback share an index, which answer_message uses later.
void FakeHost::message_dialog(host::MessageDialog dialog, std::function<void(bool)> done) {
    std::lock_guard lock(mutex_);
    message_dialogs_.push_back(std::move(dialog));
    message_answers_.push_back(std::move(done));
}

void FakeHost::show_file_dialog(host::FileDialog dialog, FileChosen done) {
    std::lock_guard lock(mutex_);
    file_dialogs_.push_back(std::move(dialog));
    file_answers_.push_back(std::move(done));
}

host::Status FakeHost::open_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    opened_paths_.push_back(path);
    return {};
}

host::Result<host::Image> FakeHost::decode_png(std::string_view bytes) {
    static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    // The check requires at least 24 bytes: the standard PNG signature, "IHDR" as the first chunk
    // type at offset 12, and width and height as big-endian 32-bit values at 16 and 20.
    if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") {
        return host::failure(host::ErrorCode::InvalidArgument, "not a PNG image");
    }
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
               (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) |
               std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    host::Image image;
    // For example, bytes 00 00 01 00 at offset 16 give a width of 256.
    image.width = be32(16);
    image.height = be32(20);
    // Pixels are not decoded: the image is zero-filled RGBA, width * height * 4 bytes, with the
    // product computed in size_t.
    image.rgba.assign(std::size_t{image.width} * image.height * 4, 0);
    return image;
}

std::vector<std::string> FakeHost::created_labels() const {
    std::lock_guard lock(mutex_);
    return created_;
}

std::optional<host::Menu> FakeHost::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

std::vector<host::MessageDialog> FakeHost::message_dialogs() const {
    std::lock_guard lock(mutex_);
    return message_dialogs_;
}

std::vector<host::FileDialog> FakeHost::file_dialogs() const {
    std::lock_guard lock(mutex_);
    return file_dialogs_;
}

std::vector<std::string> FakeHost::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

std::vector<std::filesystem::path> FakeHost::opened_paths() const {
    std::lock_guard lock(mutex_);
    return opened_paths_;
}

bool FakeHost::quit_requested() const {
    std::lock_guard lock(mutex_);
    return quit_;
}

int FakeHost::exit_hook_calls() const {
    std::lock_guard lock(mutex_);
    return exit_calls_;
}

std::vector<FakeHost::Delivery> FakeHost::deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
}

std::future<host::Answer> FakeHost::call(const std::string& label, const std::string& url,
                                         const std::string& command, json args) {
    // The promise is shared with the responder, so it stays alive however late handle_page_call
    // answers and whichever thread answers it.
    auto promise = std::make_shared<std::promise<host::Answer>>();
    auto future = promise->get_future();
    host::Responder responder(command,
                              [promise](host::Answer answer) { promise->set_value(answer); });
    handle_page_call({label, url}, command, std::move(args), std::move(responder));
    return future;
}

std::optional<host::Answer> FakeHost::call_and_wait(const std::string& label,
                                                    const std::string& url,
                                                    const std::string& command, json args,
                                                    std::chrono::milliseconds timeout) {
    auto future = call(label, url, command, std::move(args));
    // On timeout this gives nullopt while the call carries on; a later answer still fulfils the
    // shared promise.
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

// The callback is moved out and its slot nulled, so answering the same index again does nothing;
// slots are never erased, so indices stay stable. An index that was never issued throws
// out_of_range.
void FakeHost::answer_message(std::size_t index, bool accepted) {
    std::function<void(bool)> done;
    {
        std::lock_guard lock(mutex_);
        if (index >= message_answers_.size()) throw std::out_of_range("no such message dialog");
        done = std::move(message_answers_[index]);
        message_answers_[index] = nullptr;
    }
    if (done) done(accepted);
}

void FakeHost::answer_file(std::size_t index, std::vector<std::string> chosen) {
    std::function<void(std::vector<std::string>)> done;
    {
        std::lock_guard lock(mutex_);
        if (index >= file_answers_.size()) throw std::out_of_range("no such file dialog");
        done = std::move(file_answers_[index]);
        file_answers_[index] = nullptr;
    }
    if (done) done(std::move(chosen));
}

// The callback is dropped without being called, and it is destroyed after the lock is released.
void FakeHost::dismiss_file(std::size_t index) {
    std::function<void(std::vector<std::string>)> dropped;
    {
        std::lock_guard lock(mutex_);
        if (index >= file_answers_.size()) throw std::out_of_range("no such file dialog");
        dropped = std::move(file_answers_[index]);
        file_answers_[index] = nullptr;
    }
}

void FakeHost::fail_launches(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    launch_failure_ = std::move(reason);
}

void FakeHost::deliver_to_page(const std::string& label, const std::string& origin,
                               const PageEvent& event) {
    auto win = fake_window(label);
    // As the real host: nothing reaches a page that has moved to another origin.
    if (!win || manifest::url_origin(win->url()).value_or("") != origin) return;
    std::lock_guard lock(mutex_);
    deliveries_.push_back({label, origin, event.name, event.payload, event.id});
}

host::Status FakeHost::launch_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    // While fail_launches holds a reason, every launch fails and its URL is not recorded.
    if (launch_failure_) return host::failure(host::ErrorCode::Failed, *launch_failure_);
    opened_urls_.push_back(url);
    return {};
}

std::shared_ptr<const manifest::AppContext> test_app_context(const AppConfig& config) {
    // The context is built from an empty asset table, and a build failure throws instead of
    // returning an empty context.
    static const manifest::AssetTable kNoPage{};
    auto context = manifest::build_app_context(kNoPage, config);
    if (!context)
        throw std::runtime_error("the application context does not build: " + context.error());
    return std::make_shared<const manifest::AppContext>(std::move(*context));
}

}  // namespace korvane::testing
