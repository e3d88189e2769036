/*
 * Implements the GError helper and the main-thread task queue. post appends under the mutex and
 * schedules at most one idle callback on the default main context, and that callback drains
 * everything queued so far.
 */
#include "host/gtk/glue.h"

#include <cstdio>
#include <exception>

namespace korvane::host::gtk {

// The message is copied before the error is freed.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

bool MainQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
        scheduled_ = true;
        // The idle source holds a strong reference, so the queue lives until the callback has run;
        // the destroy notify frees that reference.
        auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
                return G_SOURCE_REMOVE;
            },
            self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    }
    return true;
}

void MainQueue::close() {
    // Dropped tasks are destroyed after the lock is released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
}

void MainQueue::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
        // Cleared under the same lock, so a task posted while the batch runs schedules a new
        // drain.
        scheduled_ = false;
    }
    for (auto& task : batch) {
        try {
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "host: a main-thread task failed: %s\n", error.what());
        }
    }
}

}  // namespace korvane::host::gtk
