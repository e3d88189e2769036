// A program linked as the programs that show WebKit are, run by the host's
// tests under their sanitizer setting. With "context" a main-loop callback
// ends a JavaScript context, as the host does when it answers a page; it
// prints the script's answer. With "confusion" a main-loop callback reads its
// data as the shared pointer it was meant to get when it was handed the
// object itself, a mistake that the setting must stop with a report. Reports
// go to standard output, beside what the program prints.
#include <glib.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

namespace {

GMainLoop* LOOP = nullptr;

gboolean end_a_context(gpointer) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[6, 7].reduce((a, b) => a * b)", -1);
    std::printf("%d\n", jsc_value_to_int32(value));
    g_object_unref(value);
    g_object_unref(context);
    g_main_loop_quit(LOOP);
    return G_SOURCE_REMOVE;
}

struct Listener {
    virtual ~Listener() = default;
    virtual void heard() { ++calls; }
    int calls = 0;
};

struct Upload {
    virtual ~Upload() = default;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
};

// Keeps the upload alive while it runs. Handed the upload itself, it takes
// the listener for the shared pointer's count: unchecked, the copy and its
// release call the listener and write past its count.
gboolean hold_the_upload(gpointer data) {
    const std::shared_ptr<Upload> upload = *static_cast<const std::shared_ptr<Upload>*>(data);
    g_main_loop_quit(LOOP);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 2 ? argv[1] : "";
    if (mode != "context" && mode != "confusion") {
        std::fprintf(stderr, "usage: %s context|confusion\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    LOOP = g_main_loop_new(nullptr, false);
    const auto upload = std::make_shared<Upload>();
    if (mode == "context")
        g_idle_add(end_a_context, nullptr);
    else
        g_idle_add(hold_the_upload, upload.get());
    g_main_loop_run(LOOP);
    g_main_loop_unref(LOOP);
    std::printf("the listener heard %d calls\n", upload->listener->calls);
    return 0;
}
