/*
 * Shows the app's page in a WebKit view inside a GTK window, serves its files from the embedded
 * assets and carries calls, answers and events between page and back end. A call enters through
 * the message handler and goes to the back end; its answer returns through the main queue as a
 * script run in the page, the route that events take too. Other threads reach GTK through that
 * queue, and dialog and title requests wait there for their result. A page generation ties each
 * script to one document. Closing the window first releases the waiting threads, then ends the
 * main loop.
 */
#include "gtk_shell.hpp"

#include "embedded_assets.hpp"

#include "tarnwick/logging/log.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace tarnwick::desktop {

// Sent with each answer of the scheme handler, error texts included. Scripts may come only from
// the app's own origin and not from inline code, whereas inline styles are allowed.
const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; media-src 'self' data: blob:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'self'; frame-ancestors 'none'";

namespace {

constexpr const char* kScheme = "tarnwick";
// Has to equal the detail after `::` in the script message signal name, or messages would reach no
// callback.
constexpr const char* kHandlerName = "tarnwick";
constexpr const char* kLogTarget = "tarnwick::shell";
// The origin at which a test's foreign page is loaded.
constexpr const char* kForeignTestUri = "https://foreign.invalid/";

// WebKit's getters can return null, for instance for an absent URI, and building a std::string
// from null is undefined.
std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// A JSC value's text property, or none when it is missing or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    // The getter hands over a new reference, released below on each path. A missing property
    // arrives as an undefined value and so fails the string test.
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = text_of(s);
        g_free(s);
    }
    if (v) g_object_unref(v);
    return out;
}

// Work for the main loop, run in the order posted. Tasks are taken one at a time, so that a
// task that runs a nested loop (a modal dialog) does not let later tasks overtake earlier ones.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    // May be called from any thread. Only the first post to an idle queue adds a GLib source;
    // later ones rely on the drain already scheduled.
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        if (scheduled_) return;
        scheduled_ = true;
        // GLib holds this heap copy until the source is destroyed, so the queue outlives a shell
        // that goes away before the source runs.
        auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
        // Default priority puts the tasks level with ordinary events instead of behind redrawing,
        // as the usual idle priority would.
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain_cb, self,
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
    // Runs every queued task (main thread).
    void drain() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) {
                    // Cleared under the same lock as the emptiness test. A concurrent post is
                    // therefore either seen by this loop or finds the flag down and schedules a
                    // new drain; no task is stranded between the two.
                    scheduled_ = false;
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Run with the mutex released, since a task may itself post or enter a nested main
            // loop.
            task();
        }
    }

private:
    static gboolean drain_cb(gpointer p) {
        (*static_cast<std::shared_ptr<MainQueue>*>(p))->drain();
        // The source fires once; removing it also deletes the shared pointer it carries.
        return G_SOURCE_REMOVE;
    }
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
};

// Text as a JavaScript string literal. Invalid UTF-8 (a file name's raw bytes in a message) is
// replaced rather than refused: the page must still get its answer.
std::string js_string(std::string_view text) {
    // Dumping as JSON adds the quotes and escapes quotes, backslashes and line breaks, so text
    // cannot end the literal early: a"b becomes "a\"b".
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A command's answer. WebKit hands each call over in a short-lived script context of its own;
// the message is acknowledged before the handler returns, and the answer travels later through
// the page's reply function like an event, so nothing of that context outlives WebKit's own
// handling of the message (a reply held behind a modal dialog or a slow command used to hold
// the last reference and tear WebKit's script machine down from our queue).
class GtkReply final : public Reply {
public:
    using Deliver = std::function<void(bool ok, std::string text)>;
    GtkReply(std::string command, Deliver deliver) : command_(std::move(command)), deliver_(std::move(deliver)) {}
    // A reply discarded by the back end still produces a failure, so the page's call does not wait
    // forever.
    ~GtkReply() override {
        if (deliver_) answer(false, "Command " + command_ + " was dropped without an answer");
    }
    void ok(std::string json_text) override { answer(true, std::move(json_text)); }
    void fail(std::string message) override { answer(false, std::move(message)); }

private:
    void answer(bool ok, std::string text) {
        if (!deliver_) return;  // answered already: a second answer is a fault, never sent twice
        // The function is taken out and the member cleared before the call, so a second answer or
        // the destructor finds nothing to send. The explicit null is needed because a moved-from
        // std::function has an unspecified state.
        Deliver deliver = std::move(deliver_);
        deliver_ = nullptr;
        deliver(ok, std::move(text));
    }
    std::string command_;
    Deliver deliver_;
};

// The number the page's bridge gave a call: a positive whole number it can match its answer by.
std::optional<uint64_t> call_id(JSCValue* object) {
    JSCValue* v = jsc_value_object_get_property(object, "id");
    std::optional<uint64_t> out;
    if (v && jsc_value_is_number(v)) {
        // JavaScript numbers are doubles. The range is tested before the cast, as converting an
        // out-of-range double is undefined, and NaN fails the first comparison. The upper bound is
        // 2^53 - 1, up to which whole numbers are exact. So 3 is accepted, while 2.5 is refused
        // because its cast gives 2.
        double d = jsc_value_to_double(v);
        if (d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<uint64_t>(d)))
            out = static_cast<uint64_t>(d);
    }
    if (v) g_object_unref(v);
    return out;
}

// One dialog request of a worker, waiting for the main thread's answer.
struct DialogWait {
    // Guards both flags; the condition variable signals changes of `done`.
    std::mutex mutex;
    std::condition_variable cv;
    // Set when the main thread takes up the task. From then on shutdown may not release the
    // worker, because the task uses variables on the worker's stack.
    bool started = false;
    // Means that the task has finished or that it was given up before starting; either lets the
    // worker go.
    bool done = false;
};

}  // namespace

bool is_app_uri(std::string_view uri) {
    std::string_view origin = kAppOrigin;
    if (uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/';
}

// Shared ownership lets work outlast the shell: queued scripts hold a strong pointer and replies a
// weak one. GTK and WebKit callbacks receive a bare pointer instead, so the window has to be
// destroyed while this object still exists.
struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
    WindowOptions options;
    Backend* backend = nullptr;
    GtkShell* owner = nullptr;
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    // Recorded at construction, so the shell must be created on the thread that will run the GTK
    // loop.
    std::thread::id main_thread = std::this_thread::get_id();

    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* content = nullptr;
    // Owned by the window it is placed in, hence not released separately; null once that window is
    // destroyed.
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    // Mirrors whether `window` exists, in a form that other threads can read without touching the
    // widget pointer.
    std::atomic<bool> window_alive{false};
    // Set under `dialog_mutex` so that no new wait slips in, and atomic because queued scripts
    // read it without that lock.
    std::atomic<bool> closing{false};
    // Counts the documents loaded in the view: an event is delivered only to the document
    // that was there when it was emitted.
    std::atomic<uint64_t> page_generation{0};
    // A permission for one load of the test's foreign page; the navigation check withdraws it on
    // use.
    bool foreign_load_allowed = false;

    WindowGeometry geometry;  // the last normal (not maximized) geometry seen

    // Guards the set below. It is taken before a wait's own mutex, never while holding one.
    std::mutex dialog_mutex;
    std::set<std::shared_ptr<DialogWait>> dialog_waits;
    // Guards the scripted answers in `options`, which several workers may consume.
    std::mutex answers_mutex;

    // ---- Main-thread helpers ----

    // Runs `task` on the main thread and waits for it; false when the window is closing and the
    // task did not run.
    bool run_on_main(const std::function<void()>& task) {
        // On the main thread the task runs directly: queueing it and then waiting would block the
        // very loop that has to run it.
        if (std::this_thread::get_id() == main_thread) {
            task();
            return true;
        }
        auto wait = std::make_shared<DialogWait>();
        {
            std::lock_guard lock(dialog_mutex);
            // Tested under the same lock as the insertion. Shutdown sets the flag and walks the
            // set under that lock, so a wait is either refused here or found there.
            if (closing) return false;
            dialog_waits.insert(wait);
        }
        bool ran = false;
        // The wait is captured by value because this closure can run after the worker has left.
        // `task` and `ran` are references into the worker's frame, so they may be touched only
        // after the check that the wait was not given up.
        queue->post([wait, &task, &ran] {
            {
                std::lock_guard lock(wait->mutex);
                if (wait->done) return;  // given up at shutdown: the worker has left
                wait->started = true;
            }
            task();  // may run a nested loop (a modal dialog): no lock held meanwhile
            // The result is written before `done` under the lock, so the worker sees `ran` as soon
            // as it wakes and cannot leave in between.
            std::lock_guard lock(wait->mutex);
            ran = true;
            wait->done = true;
            wait->cv.notify_all();
        });
        std::unique_lock lock(wait->mutex);
        // The predicate covers spurious wakeups and a task that finished before the wait began.
        wait->cv.wait(lock, [&] { return wait->done; });
        // Released before `dialog_mutex` is taken: shutdown locks the two in the opposite order,
        // and holding both here could deadlock.
        lock.unlock();
        {
            std::lock_guard g(dialog_mutex);
            dialog_waits.erase(wait);
        }
        return ran;
    }

    // Releases every worker still waiting for a dialog: the window is gone.
    void release_dialog_waits() {
        std::lock_guard lock(dialog_mutex);
        closing = true;
        // A dialog already on screen finishes by itself: it is destroyed with its window.
        for (const auto& w : dialog_waits) {
            std::lock_guard g(w->mutex);
            // Its worker stays blocked until the running task reports completion, since that task
            // still writes into the worker's frame.
            if (w->started) continue;
            w->done = true;
            w->cv.notify_all();
        }
    }

    // The next scripted dialog answer, in test runs; none when dialogs are real.
    std::optional<nlohmann::json> scripted_answer(std::string_view kind) {
        // An empty optional means that a real dialog must be shown, whereas a JSON null below is
        // an answer in itself and reads as cancelled.
        if (!options.dialog_answers) return std::nullopt;
        std::lock_guard lock(answers_mutex);
        auto& list = *options.dialog_answers;
        if (!list.is_array() || list.empty()) {
            TWK_LOG(Warn, kLogTarget, "No scripted answer left for a {} dialog: answered as cancelled", kind);
            return nlohmann::json();
        }
        nlohmann::json answer = list.front();
        // Answers are used up from the front, so a script has to list them in the order in which
        // dialogs appear, whatever their kind.
        list.erase(list.begin());
        return answer;
    }

    // ---- Window ----

    void create_window() {
        context = webkit_web_context_new();
        // Registered before the view exists, so the first page load already finds its handler.
        // `this` is passed bare and without a destroy callback.
        webkit_web_context_register_uri_scheme(context, kScheme, &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // Without these two calls WebKit would treat the custom scheme as an insecure origin and
        // refuse cross-origin requests to it.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        if (options.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
        }

        content = webkit_user_content_manager_new();
        // Limits both injected scripts to the app's own pages; a foreign page gets no bridge.
        // Injection into the top frame only keeps the bridge out of embedded frames as well.
        const char* app_pages[] = {"tarnwick://app/*", nullptr};
        WebKitUserScript* bridge = webkit_user_script_new(
            std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_pages, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        // The content manager keeps its own reference, so the local one can go.
        webkit_user_script_unref(bridge);
        // Injected at document end, after the bridge has been set up and the page's elements have
        // been parsed.
        if (options.test_script) {
            WebKitUserScript* test = webkit_user_script_new(
                options.test_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, app_pages, nullptr);
            webkit_user_content_manager_add_script(content, test);
            webkit_user_script_unref(test);
        }
        // Connected before the handler is registered, so that no message can arrive while nothing
        // listens.
        g_signal_connect(content, "script-message-with-reply-received::tarnwick", G_CALLBACK(&Impl::on_message),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        if (options.software_rendering)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        // The context, content manager and automation flag can be set only during construction,
        // which is why the view is built through g_object_new instead of being adjusted
        // afterwards.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
        // The view holds the settings now. The references to the context and content manager are
        // kept until shutdown.
        g_object_unref(settings);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
        g_signal_connect(view, "close", G_CALLBACK(&Impl::on_view_close), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
        // With developer tools on, the context menu is left as WebKit builds it.
        if (!options.developer_tools)
            g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        // The container takes over the view's floating reference, so destroying the window also
        // disposes of the view.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
        window_alive = true;
        // Done before the window is first shown, so it appears at its saved place without a
        // visible jump.
        restore_geometry();
    }

    void restore_geometry() {
        // Starts from the configured size, so a later save has usable values even if no configure
        // event arrives.
        geometry.width = static_cast<uint32_t>(options.width);
        geometry.height = static_cast<uint32_t>(options.height);
        // An empty path turns off both restoring and saving.
        if (options.window_state_file.empty()) return;
        auto states = read_window_states(options.window_state_file);
        // An unreadable file is not fatal: the window opens with the configured size.
        if (!states.ok()) {
            TWK_LOG(Warn, kLogTarget, "Window state not restored: {}", states.error().message());
            return;
        }
        auto it = states.value().find(options.label);
        if (it == states.value().end()) return;
        // The saved size is brought within the window's minimum and the restorable maximum before
        // use, whatever the file holds.
        WindowGeometry g = restorable(it->second, static_cast<uint32_t>(options.min_width),
                                      static_cast<uint32_t>(options.min_height));
        geometry = g;
        gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(g.width), static_cast<int>(g.height));
        gtk_window_move(GTK_WINDOW(window), g.x, g.y);
        gtk_window_set_decorated(GTK_WINDOW(window), g.decorated);
        // Applied after the normal size, so leaving the maximized or fullscreen state returns the
        // window to that size.
        if (g.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (g.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    }

    void save_geometry() {
        if (options.window_state_file.empty() || !window) return;
        GdkWindow* gdk = gtk_widget_get_window(window);
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        // Size and position come from the last normal geometry, the flags from the live window. A
        // 1200 by 700 window that is maximized is thus saved as 1200 by 700 with `maximized` set,
        // not at the size of the screen.
        WindowGeometry g = geometry;
        g.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        g.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        g.visible = gtk_widget_get_visible(window);
        g.decorated = gtk_window_get_decorated(GTK_WINDOW(window));
        // The file is read again and only this label's entry replaced, so other windows keep
        // theirs. If it cannot be read, a new set with this window alone is written.
        auto states = read_window_states(options.window_state_file);
        WindowStates all = states.ok() ? std::move(states).value() : WindowStates{};
        all[options.label] = g;
        auto saved = write_window_states(options.window_state_file, all);
        if (!saved.ok()) TWK_LOG(Warn, kLogTarget, "Window state not saved: {}", saved.error().message());
    }

    // ---- Signals ----

    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
        // A maximized or fullscreen window reports the screen's size, which would overwrite the
        // normal size to return to.
        if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) {
            int w = 0, h = 0, x = 0, y = 0;
            gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
            gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
            // Held at 1 or more before the cast, since a negative value would wrap to a huge
            // unsigned one.
            self->geometry.width = static_cast<uint32_t>(std::max(w, 1));
            self->geometry.height = static_cast<uint32_t>(std::max(h, 1));
            self->geometry.x = x;
            self->geometry.y = y;
        }
        // FALSE passes the event on, so GTK still does its own handling.
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        // Saved first, while the window and its state can still be queried; after destruction the
        // pointer is null and nothing would be written.
        self->save_geometry();
        // An exception must not travel through GTK's C frames, so a failing handler is logged and
        // the window closes anyway.
        try {
            self->backend->on_close_requested();
        } catch (const std::exception& e) {
            TWK_LOG(Error, kLogTarget, "Close handler failed: {}", e.what());
        }
        return FALSE;  // the window closes
    }

    static void on_destroy(GtkWidget*, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        // Reached both when the user closes the window and when shutdown destroys it. Clearing the
        // pointers makes tasks that run later skip their window work.
        self->window_alive = false;
        self->window = nullptr;
        self->view = nullptr;  // destroyed with its window
        // Precedes the end of the loop: once it stops, queued dialog tasks are no longer picked up
        // and their workers would stay blocked.
        self->release_dialog_waits();
        gtk_main_quit();
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
        // Commit is the moment the new document replaces the old one. Counting when a load merely
        // starts would drop events for a page that is still shown.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(p)->page_generation.fetch_add(1);
    }

    // The page (or an automation session ending) asks to close: the same path as the window's
    // close button, so the close handler runs.
    static void on_view_close(WebKitWebView*, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        if (self->window) gtk_window_close(GTK_WINDOW(self->window));
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        self->page_generation.fetch_add(1);  // the page is gone; its queued events with it
        TWK_LOG(Error, kLogTarget, "The page's process ended ({}); reloading the page",
                reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
        // During closing a reload would start a new page process for a window that is going away.
        if (!self->closing) webkit_web_view_load_uri(self->view, "tarnwick://app/index.html");
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        // Without developer tools the menu keeps only what a user needs (copy, paste, ...).
        GList* items = g_list_copy(webkit_context_menu_get_items(menu));
        // A copy of the list is walked because removing an item changes the menu's own list.
        for (GList* l = items; l; l = l->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(l->data);
            auto action = webkit_context_menu_item_get_stock_action(item);
            if (action == WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT || action == WEBKIT_CONTEXT_MENU_ACTION_RELOAD ||
                action == WEBKIT_CONTEXT_MENU_ACTION_GO_BACK || action == WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD ||
                action == WEBKIT_CONTEXT_MENU_ACTION_STOP)
                webkit_context_menu_remove(menu, item);
        }
        // Frees the copied list nodes only; the items belong to the menu.
        g_list_free(items);
        // FALSE lets the trimmed menu appear; TRUE would suppress it.
        return FALSE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer p) {
        auto* self = static_cast<Impl*>(p);
        // Responses get WebKit's default treatment. This must come before the cast below, which is
        // valid only for navigation and new-window decisions.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = text_of(webkit_uri_request_get_uri(request));
        // New-window requests skip this block and are refused below, even when they point at an
        // app page.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            if (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc") return FALSE;
            // The permission is cleared on use, so a second navigation to the same address is
            // blocked.
            if (self->foreign_load_allowed && uri == kForeignTestUri) {
                self->foreign_load_allowed = false;
                return FALSE;
            }
        }
        TWK_LOG(Warn, kLogTarget, "Blocked navigation to {}", uri);
        webkit_policy_decision_ignore(decision);
        // TRUE tells WebKit that the decision has been made here; FALSE above leaves it to the
        // default, which lets the load go on.
        return TRUE;
    }

    // Returning no view makes WebKit drop the request, so window.open cannot create a second
    // window.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        TWK_LOG(Warn, kLogTarget, "Blocked a new window for {}", text_of(webkit_uri_request_get_uri(request)));
        return nullptr;
    }

    // The automation session is given the existing view instead of a new one, so it drives the
    // page the user would see.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer p) {
        return static_cast<Impl*>(p)->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "tarnwick");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // Connected on the session itself; `p` is still the Impl pointer that the view callback
        // needs.
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view), p);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
        std::string uri = text_of(webkit_uri_scheme_request_get_uri(request));
        std::string path = text_of(webkit_uri_scheme_request_get_path(request));
        // The bare origin stands for the start page.
        if (path.empty() || path == "/") path = "/index.html";
        int status = 200;
        std::string body;
        std::string_view type;
        // An address under the scheme but outside the app's origin is not looked up and ends as
        // 404.
        const EmbeddedAsset* asset = is_app_uri(uri) ? find_asset(path) : nullptr;
        std::optional<std::string> bytes = asset ? decompress_asset(*asset) : std::nullopt;
        if (bytes) {
            body = std::move(*bytes);
            type = content_type_for(path);
        } else {
            // The asset pointer tells the two failures apart: 500 when the path exists but its
            // stream does not decode, 404 when there is no such path.
            status = asset ? 500 : 404;
            body = (asset ? "Damaged asset: " : "Not found: ") + path;
            type = "text/plain; charset=utf-8";
            TWK_LOG(Warn, kLogTarget, "Asset request {} answered {}", uri, status);
        }
        // g_bytes_new copies the body, so the local string may go before WebKit has read the
        // stream.
        GBytes* data = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
        // The headers replace the response's own, content type included: it goes in with them.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The type is a string_view, which need not end in a null character; the temporary string
        // supplies one for the C call.
        soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
        // Forbids the page to guess another type, so a file sent with the wrong content type is
        // refused as a script or stylesheet.
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        // Only the local references are dropped here; the request keeps what it needs to finish.
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(data);
    }

    // Runs `script` in the page once the queue reaches it, if the document that was there when
    // it was posted is still there (events and answers keep their order).
    void post_to_page(uint64_t generation, std::string script) {
        // The strong pointer keeps this object alive until the task has run or been discarded.
        queue->post([impl = shared_from_this(), generation, script = std::move(script)] {
            // Checked when the task runs, not when it is posted. A script posted at generation 3
            // is dropped if a reload has moved the count to 4, so a new document gets no answer to
            // its predecessor's call.
            if (impl->closing || !impl->view || impl->page_generation.load() != generation) return;
            // No callback is given: the script's result and errors are ignored.
            webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        });
    }

    // Everything WebKit hands over (the message, its script context, the reply handle) is used
    // here, before returning, and kept by nothing afterwards.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer p) {
        auto* self = static_cast<Impl*>(p);
        // The address comes from the view, not from the message, so the page cannot state its own
        // origin.
        std::string origin = text_of(webkit_web_view_get_uri(self->view));
        bool is_object = jsc_value_is_object(value);
        std::string kind = is_object ? string_property(value, "kind").value_or("") : "";
        std::string command = is_object ? string_property(value, "cmd").value_or("") : "";
        // Returning TRUE after the error tells WebKit that the reply has been dealt with.
        auto refuse = [reply](const std::string& message) {
            webkit_script_message_reply_return_error_message(reply, message.c_str());
            return TRUE;
        };

        if (!is_app_uri(origin)) {
            TWK_LOG(Warn, kLogTarget, "Refused a call to `{}` from {}: only the app's own page may call the program",
                    command, origin);
            return refuse("Calls are accepted only from the app's own page");
        }
        std::optional<uint64_t> id = is_object ? call_id(value) : std::nullopt;
        // Without a usable number the page could not match an answer, so such a call is refused
        // directly through WebKit's reply and does not reach the back end.
        if (kind != "invoke" || command.empty() || !id)
            return refuse("Malformed call: expected a command name, its arguments and a call number");
        Invocation call;
        call.command = command;
        JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
        // Only a real boolean true counts. The call is then marked as having a byte payload and
        // its `args` are not read.
        call.bytes_payload = bytes && jsc_value_is_boolean(bytes) && jsc_value_to_boolean(bytes);
        if (bytes) g_object_unref(bytes);
        if (!call.bytes_payload) {
            auto args = string_property(value, "args");
            if (!args) return refuse("Malformed call: the arguments of `" + command + "` are not JSON text");
            // Arguments travel as JSON text, not as an object. An empty text becomes an empty
            // object, so the back end has something to parse.
            call.args_json = args->empty() ? "{}" : std::move(*args);
        }

        // Taken now: the answer belongs to the document that made the call.
        uint64_t generation = self->page_generation.load();
        // Weak, because the back end may hold the reply for a long time and must not keep the
        // window's state alive by doing so.
        std::weak_ptr<Impl> weak = self->weak_from_this();
        // May be called from any thread, as it only builds text and posts it. Call 7 answered with
        // [] becomes __TARNWICK_REPLY__(7,true,"[]"), guarded by a test that the function exists
        // in the page.
        call.reply = std::make_unique<GtkReply>(command, [weak, generation, n = *id](bool ok, std::string text) {
            auto impl = weak.lock();
            if (!impl) return;
            impl->post_to_page(generation, "window.__TARNWICK_REPLY__ && window.__TARNWICK_REPLY__(" +
                                               std::to_string(n) + "," + (ok ? "true" : "false") + "," +
                                               js_string(text) + ")");
        });
        // The call is taken: acknowledged at once, answered later through __TARNWICK_REPLY__.
        JSCValue* taken = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, taken);
        g_object_unref(taken);

        // The back end runs only after the acknowledgement. Even an answer given inside `invoke`
        // goes through the queue and so reaches the page later.
        bool handled = false;
        try {
            handled = self->backend->invoke(std::move(call));
        } catch (const std::exception& e) {
            // The call's reply, if the back end kept it, answers for itself.
            TWK_LOG(Error, kLogTarget, "Command {} failed to start: {}", command, e.what());
            // If the reply is still inside `call`, leaving this function destroys it, and its
            // destructor sends the page a failure.
            return TRUE;
        }
        // A reply that was moved away is null here, so an unknown command is answered only while
        // its reply is still in place.
        if (!handled && call.reply) call.reply->fail("Command " + command + " not found");
        return TRUE;
    }

    // ---- Dialogs (main thread) ----

    static void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
        for (const auto& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) {
                // Handled separately because "*.*" would miss file names without a dot.
                if (ext == "*") {
                    gtk_file_filter_add_pattern(filter, "*");
                    continue;
                }
                // Extensions match in any letter case, as users name their files.
                std::string pattern = "*.";
                // Each letter becomes a two-letter class: "png" gives "*.[pP][nN][gG]" and "7z"
                // gives "*.7[zZ]".
                for (char c : ext) {
                    unsigned char u = static_cast<unsigned char>(c);
                    if (std::isalpha(u)) {
                        pattern += '[';
                        pattern += static_cast<char>(std::tolower(u));
                        pattern += static_cast<char>(std::toupper(u));
                        pattern += ']';
                    } else {
                        pattern += c;
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            // The chooser takes over the filter's floating reference, so it is not released here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }

    static void set_start(GtkFileChooser* chooser, const std::optional<std::string>& path, bool save) {
        if (!path || path->empty()) return;
        std::error_code ec;
        // The error-code form does not throw for a missing or unreadable path; it returns false
        // and the next branch decides.
        if (std::filesystem::is_directory(*path, ec)) {
            gtk_file_chooser_set_current_folder(chooser, path->c_str());
        } else if (save) {
            // A save path is split because the file need not exist yet: "/data/out/report.txt"
            // opens "/data/out" with "report.txt" in the name field. If the folder is missing,
            // only the name is suggested.
            std::filesystem::path p(*path);
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, path->c_str());
        }
    }

    // Null once the window is destroyed, in which case a dialog opens without a parent.
    GtkWindow* parent() const { return window ? GTK_WINDOW(window) : nullptr; }

    std::vector<std::string> run_open(const OpenDialogOptions& o) {
        GtkFileChooserAction action =
            o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title.empty() ? "Open" : o.title.c_str(), parent(), action,
                                                        "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT,
                                                        nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // Closing the main window takes the dialog with it, which ends the nested loop below and
        // lets a waiting worker go on.
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, o.multiple);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        add_filters(chooser, o.filters);
        set_start(chooser, o.default_path, false);
        std::vector<std::string> out;
        // Runs a nested main loop until the user responds, so events and repaints continue
        // meanwhile. Any response other than accept leaves the result empty.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* l = names; l; l = l->next) {
                out.emplace_back(static_cast<char*>(l->data));
                // The names and the list belong to the caller, so each string is freed after it is
                // copied and the nodes afterwards.
                g_free(l->data);
            }
            g_slist_free(names);
        }
        gtk_widget_destroy(dialog);
        return out;
    }

    std::optional<std::string> run_save(const SaveDialogOptions& o) {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title.empty() ? "Save" : o.title.c_str(), parent(),
                                                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                                        "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        // The dialog itself asks before an existing file is chosen, so the returned path may name
        // a file the user agreed to replace.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        add_filters(chooser, o.filters);
        set_start(chooser, o.default_path, true);
        std::optional<std::string> out;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            char* name = gtk_file_chooser_get_filename(chooser);
            // An accepted dialog can still yield no local file name, which is then reported like a
            // cancel; g_free accepts null.
            if (name) out = std::string(name);
            g_free(name);
        }
        gtk_widget_destroy(dialog);
        return out;
    }

    bool run_message(std::string_view title, std::string_view text, GtkMessageType type, GtkButtonsType buttons) {
        // The text is passed as an argument to "%s", so a percent sign in it is shown as it is and
        // not read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(parent(), GTK_DIALOG_MODAL, type, buttons, "%s",
                                                   std::string(text).c_str());
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        // Closing the dialog by its frame or with Escape gives another response and therefore
        // counts as no.
        return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
    }
};

GtkShell::GtkShell(WindowOptions options, Backend& backend) : impl_(std::make_shared<Impl>()) {
    // The options and back end must be in place before the window is created, because that step
    // reads them. The back end is kept as a plain pointer and has to outlive the shell.
    impl_->options = std::move(options);
    impl_->backend = &backend;
    impl_->owner = this;
    impl_->create_window();
}

// Repeating a shutdown does no harm, since the pointers it releases are null by then.
GtkShell::~GtkShell() { shutdown(); }

void GtkShell::run() {
    Impl& s = *impl_;
    if (s.options.foreign_page) {
        // Set just before the load that uses it; the navigation check would otherwise block the
        // foreign address.
        s.foreign_load_allowed = true;
        webkit_web_view_load_html(s.view, s.options.foreign_page->c_str(), kForeignTestUri);
    } else {
        webkit_web_view_load_uri(s.view, "tarnwick://app/index.html");
    }
    gtk_widget_show_all(s.window);
    gtk_window_present(GTK_WINDOW(s.window));
    // Blocks until the window's destroy handler ends the loop.
    gtk_main();
}

void GtkShell::shutdown() {
    Impl& s = *impl_;
    // Comes first: it sets `closing`, so the drain that follows discards page scripts and tasks
    // already given up instead of running them.
    s.release_dialog_waits();
    // Emptying the queue also breaks a cycle: queued scripts own the Impl, which in turn owns the
    // queue.
    s.queue->drain();  // replies still queued are answered; the page ignores what is late
    // Null if the user has already closed the window. Otherwise destroying it runs the destroy
    // handler, and the view goes before the content manager and context it uses.
    if (s.window) {
        gtk_widget_destroy(s.window);
        s.window = nullptr;
    }
    if (s.content) {
        g_object_unref(s.content);
        s.content = nullptr;
    }
    if (s.context) {
        g_object_unref(s.context);
        s.context = nullptr;
    }
    s.view = nullptr;
}

// The generation is read at the time of the call, so an event emitted before a reload is dropped
// instead of reaching the new document. Callable from any thread, since it only posts.
void GtkShell::emit(std::string_view event, std::string payload_json) {
    // Both travel as JSON strings: the page parses the payload, nothing in it runs as code.
    impl_->post_to_page(impl_->page_generation.load(), "window.__TARNWICK_EVENT__ && window.__TARNWICK_EVENT__(" +
                                                           js_string(event) + "," + js_string(payload_json) + ")");
}

bool GtkShell::has_window(std::string_view label) const {
    // The label must match exactly, and once the window is destroyed no label matches.
    return label == impl_->options.label && impl_->window_alive.load();
}

bool GtkShell::set_title(std::string_view label, std::string_view title) {
    if (!has_window(label)) return false;
    auto impl = impl_;
    // The title is copied into the task because the caller's view may not outlive a task that runs
    // later or is given up.
    bool done = impl->run_on_main([impl, t = std::string(title)] {
        // Checked again on the main thread, because the window may have been destroyed since the
        // label was tested.
        if (impl->window) gtk_window_set_title(GTK_WINDOW(impl->window), t.c_str());
    });
    return done;
}

std::vector<std::string> GtkShell::open_dialog(const OpenDialogOptions& options) {
    // A scripted answer replaces the dialog. A string gives one path and an array gives its string
    // items, so ["a", 3] yields just "a"; anything else gives an empty list, as if cancelled.
    if (auto answer = impl_->scripted_answer("open")) {
        std::vector<std::string> out;
        if (answer->is_array())
            for (const auto& item : *answer)
                if (item.is_string()) out.push_back(item.get<std::string>());
        if (answer->is_string()) out.push_back(answer->get<std::string>());
        return out;
    }
    std::vector<std::string> out;
    // Capturing by reference works because the call returns only after the task has finished or
    // been given up. If it did not run, the empty list reads as a cancel.
    impl_->run_on_main([&] { out = impl_->run_open(options); });
    return out;
}

std::optional<std::string> GtkShell::save_dialog(const SaveDialogOptions& options) {
    if (auto answer = impl_->scripted_answer("save")) {
        // Any scripted value other than a string stands for a cancelled dialog.
        if (answer->is_string()) return answer->get<std::string>();
        return std::nullopt;
    }
    std::optional<std::string> out;
    impl_->run_on_main([&] { out = impl_->run_save(options); });
    return out;
}

void GtkShell::message_dialog(std::string_view title, std::string_view text, MessageKind kind) {
    // The answer's content does not matter, but the message still uses up one entry of the script.
    if (impl_->scripted_answer("message")) return;
    GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    impl_->run_on_main([&] { impl_->run_message(title, text, type, GTK_BUTTONS_OK); });
}

bool GtkShell::confirm_dialog(std::string_view title, std::string_view text) {
    // Only a JSON true confirms; null, a string or a number counts as no.
    if (auto answer = impl_->scripted_answer("confirm")) return answer->is_boolean() && answer->get<bool>();
    // Stays false when the window is closing and the dialog is not shown, so an unasked question
    // is taken as refused.
    bool out = false;
    impl_->run_on_main([&] { out = impl_->run_message(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL); });
    return out;
}

}  // namespace tarnwick::desktop
