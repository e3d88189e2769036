// Glue between GLib's C callbacks and the host's C++ objects: the queue of
// tasks for the main thread, signal handlers that hold their object weakly
// or own their data, and the text of a GError.
#pragma once

#include <glib-object.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace korvane::host::gtk {

// The message of `error`, which is freed; "unknown error" for none.
std::string take_error(GError* error);

// GLib signal handlers get a heap-held weak pointer to their C++ object,
// freed with the handler, so a late signal finds the object gone instead of
// freed memory.
template <class T>
struct Weak {
    std::weak_ptr<T> ptr;
    static void free(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
};

template <class T>
gulong connect(gpointer instance, const char* signal, GCallback callback,
               const std::shared_ptr<T>& self) {
    return g_signal_connect_data(instance, signal, callback, new Weak<T>{self}, &Weak<T>::free,
                                 GConnectFlags(0));
}

// The object of a handler connected with connect(); null once it is gone.
template <class T>
std::shared_ptr<T> lock(gpointer data) {
    return static_cast<Weak<T>*>(data)->ptr.lock();
}

// Connects a handler whose user data `data` is owned by the connection and
// deleted with it.
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback callback, T* data) {
    return g_signal_connect_data(
        instance, signal, callback, data, [](gpointer d, GClosure*) { delete static_cast<T*>(d); },
        GConnectFlags(0));
}

// Tasks for the main thread. Closing it drops what is queued (which fails
// waiting queries through their broken promises) and refuses more.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
  public:
    // False when the queue is closed: the task is dropped.
    bool post(std::function<void()> task);
    void close();

  private:
    void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool closed_ = false;
};

// Runs `task` on the main thread and waits for what it returns, or for
// `closed()` when the queue refuses or drops it. Never on the main thread.
template <class R, class Task, class Closed>
R wait_on_main(MainQueue& queue, Task task, Closed closed) {
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!queue.post([promise, task = std::move(task)]() mutable { promise->set_value(task()); }))
        return closed();
    promise.reset();
    try {
        return future.get();
    } catch (const std::future_error&) {
        return closed();
    }
}

}  // namespace korvane::host::gtk
