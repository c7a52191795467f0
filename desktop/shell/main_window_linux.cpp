/*
 * Implements the main window and the process's event loop on GTK 3 and WebKitGTK. GTK is touched
 * from one thread: a call from elsewhere becomes a closure that run_on_main posts to the
 * dispatcher, whose wake adds an idle source that runs the queue. The order of calls is
 * init_toolkit, MainWindow::create, then run_loop, which blocks until quit_loop. Signals of the
 * view and window enter through static handlers that get the window back from their data pointer.
 * Pages are answered by the PageResolver and page messages by BridgeCommands, both judged by the
 * origin that origin_of derives.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <csignal>
#include <mutex>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "desktop/shell/activate_window.h"
#include "desktop/shell/main_loop_dispatcher.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/theme.h"
#include "desktop/shell/web_settings.h"

namespace tarvel::shell {

namespace {

// Atomic because quit_loop stores it from any thread, while run_loop reads it on the main one
// after gtk_main returns. With several quits, the last value stored before that read is the exit
// code.
std::atomic<int> g_exit_code{0};

// One idle source is added per wake, so it removes itself after a single turn; kept, it would run
// again on every idle pass of the loop.
gboolean run_pending(gpointer) {
  main_loop().run_pending();
  return G_SOURCE_REMOVE;
}

// GLib calls this from the main loop and not inside the signal handler itself, so locking and
// allocating are allowed here. The source stays installed, and a second SIGTERM or SIGINT is
// handled like the first.
gboolean quit_on_signal(gpointer) {
  quit_loop(0);
  return G_SOURCE_CONTINUE;
}

// "tarvel://localhost" for a page of the application, else the URI's own scheme and host.
std::string origin_of(const char* uri) {
  // Null and unparsable URIs both give an empty origin, which equals no scheme and host pair.
  if (uri == nullptr) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://";
  if (const char* host = g_uri_get_host(parsed)) origin += host;
  if (g_uri_get_port(parsed) != -1) origin += fmt::format(":{}", g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

// Made by MainWindow::create in two steps: the constructor only stores its arguments, build()
// makes the widgets. It must be held by a shared_ptr, as the methods that queue work call
// shared_from_this() to keep the window alive until that work has run.
class GtkMainWindow final : public MainWindow, public std::enable_shared_from_this<GtkMainWindow> {
 public:
  GtkMainWindow(WindowOptions options, PageResolver pages, std::shared_ptr<BridgeCommands> bridge)
      : options_(std::move(options)), pages_(std::move(pages)), bridge_(std::move(bridge)) {}

  // Runs once, on the main thread. The order matters: context, scheme and content manager have to
  // exist before the view, whose construction takes them, and the handlers are connected before
  // the load at the end, so that the first page already passes through them.
  bool build() {
    std::string data_dir = (options_.web_data_dir / "data").string();
    std::string cache_dir = (options_.web_data_dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = new_page_web_context(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Marked secure, the page's scheme is not treated as insecure content; CORS-enabled, it can be
    // the target of cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "tarvel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tarvel");
    webkit_web_context_register_uri_scheme(context_, "tarvel", &GtkMainWindow::on_scheme_request, this, nullptr);
    // The first load waits for the engine's network process to start; asked for now, it starts
    // while the view and the window are built. The page's own host resolves locally.
    webkit_web_context_prefetch_dns(context_, "localhost");

    content_ = webkit_user_content_manager_new();
    // The null-terminated allow list confines the bridge script, which carries this run's key, to
    // the application's own pages. The extra scripts below pass null instead and so are injected
    // whatever the URI.
    const char* page_only[] = {"tarvel://localhost/*", nullptr};
    WebKitUserScript* bridge_script =
        webkit_user_script_new(options_.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
    webkit_user_content_manager_add_script(content_, bridge_script);
    webkit_user_script_unref(bridge_script);
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // part after "::" is the handler's name and must match the registered one.
    g_signal_connect(content_, "script-message-with-reply-received::tarvel", G_CALLBACK(&GtkMainWindow::on_bridge_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "tarvel", nullptr);
    for (std::size_t i = 0; i < options_.extra_scripts.size(); ++i) {
      const ExtraScript& extra = options_.extra_scripts[i];
      WebKitUserScript* script = webkit_user_script_new(extra.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
      // The signal's detail selects the handler: for a handler named "probe" this is
      // "script-message-received::probe".
      std::string signal = "script-message-received::" + extra.handler;
      // Each connection gets an ExtraRef of its own on the heap, since one static handler serves
      // all the scripts. The closure owns it and the notifier deletes it when the closure goes
      // away.
      g_signal_connect_data(content_, signal.c_str(), G_CALLBACK(&GtkMainWindow::on_extra_message),
                            reinterpret_cast<gpointer>(new ExtraRef{this, i}),
                            [](gpointer data, GClosure*) { delete static_cast<ExtraRef*>(data); }, GConnectFlags(0));
      webkit_user_content_manager_register_script_message_handler(content_, extra.handler.c_str());
    }

    // A view that a WebDriver session may drive must be made as one: the property is fixed at
    // construction, and the session asks for its browsing context through the context.
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkMainWindow::on_automation_started), this);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                         nullptr));
    apply_page_view_settings(webkit_web_view_get_settings(view_), options_.automation);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkMainWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkMainWindow::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkMainWindow::on_load_changed), this);
    // Used when the option does not parse. It is the default "#f6f7fb" as fractions: 0xf6 is 246,
    // and 246 / 255 is 0.965; 0xf7 gives 0.969 and 0xfb gives 0.984.
    GdkRGBA background{0.965, 0.969, 0.984, 1.0};
    if (auto colour = parse_theme_colour(options_.background)) {
      // The colour is packed as 0xRRGGBB; each byte is shifted down, masked and scaled to the 0 to
      // 1 range that GDK expects.
      background = GdkRGBA{((*colour >> 16) & 0xff) / 255.0, ((*colour >> 8) & 0xff) / 255.0, (*colour & 0xff) / 255.0,
                           1.0};
    }
    webkit_web_view_set_background_color(view_, &background);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.width, options_.height);
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    // GDK_HINT_MIN_SIZE tells GTK which fields count, so the zeroed rest of the struct sets no
    // limit.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkMainWindow::on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkMainWindow::on_focus_in), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkMainWindow::on_shown), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkMainWindow::on_shown), this);
    gtk_widget_show(GTK_WIDGET(view_));
    // A hidden start still has a realized window, so that showing it later is immediate.
    gtk_widget_realize(GTK_WIDGET(window_));
    if (!options_.hidden) gtk_widget_show(GTK_WIDGET(window_));
    watch_activation_requests(GTK_WIDGET(window_), [this] {
      if (options_.on_activate_request) {
        options_.on_activate_request();
      } else {
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_present(window_);
      }
    });

    // start_path must begin with a slash. "index.html" would give the host "localhostindex.html",
    // another origin, which on_decide_policy refuses to load.
    std::string start = "tarvel://localhost" + options_.start_path;
    webkit_web_view_load_uri(view_, start.c_str());
    return true;
  }

  void show() override {
    // The captured shared_ptr keeps the window alive while the work waits in the queue; the same
    // holds for the other queued methods. The result of run_on_main is ignored: after the loop has
    // ended there is nothing left to show.
    run_on_main([self = shared_from_this()] {
      gtk_widget_show(GTK_WIDGET(self->window_));
      gtk_window_present(self->window_);
    });
  }
  void show_only() override {
    run_on_main([self = shared_from_this()] { gtk_widget_show(GTK_WIDGET(self->window_)); });
  }
  std::optional<bool> has_focus() override {
    // Read directly on the main thread, which would otherwise need the loop to answer it.
    if (on_main_thread()) return gtk_window_is_active(window_) != FALSE;
    // A loop that has ended answers none at once; a busy one is waited for a while only.
    return call_on_loop(
        main_loop(), [self = shared_from_this()] { return gtk_window_is_active(self->window_) != FALSE; },
        std::chrono::seconds(10));
  }
  // GTK's own visible flag, set by show and cleared by hide. A window that is minimised or covered
  // by others still counts as visible.
  bool is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }
  void hide() override {
    run_on_main([self = shared_from_this()] { gtk_widget_hide(GTK_WIDGET(self->window_)); });
  }
  void post_script(std::string script) override {
    run_on_main([self = shared_from_this(), script = std::move(script)] {
      // No callback is given, so neither the script's result nor an error it throws is reported;
      // call_async_function is the way to get an answer.
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  void call_async_function(std::string body, std::function<void(bool, std::string)> done) override {
    // Mutable so that `done` can be moved out of the closure; in a const closure the move would
    // quietly become a copy.
    run_on_main([self = shared_from_this(), body = std::move(body), done = std::move(done)]() mutable {
      // WebKit's callback is a plain C function with one data pointer, so `done` travels on the
      // heap. The unique_ptr in the callback takes it back and frees it on the failure and the
      // success path alike.
      auto* held = new std::function<void(bool, std::string)>(std::move(done));
      webkit_web_view_call_async_javascript_function(
          self->view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool, std::string)>> done(
                static_cast<std::function<void(bool, std::string)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A null value means that the call failed, for instance because the body threw; a
            // script that returns null still yields a value object.
            if (value == nullptr) {
              (*done)(false, error != nullptr ? error->message : "failed");
              if (error != nullptr) g_error_free(error);
              return;
            }
            // JSON has no undefined, so a body that returns nothing reports "null", as does a
            // value that cannot be serialised. A body "return 1 + 1" reports "2", and "return 'a'"
            // reports the letter with its quotes.
            std::string text = "null";
            if (!jsc_value_is_undefined(value)) {
              char* json = jsc_value_to_json(value, 0);
              if (json != nullptr) text = json;
              g_free(json);
            }
            g_object_unref(value);
            (*done)(true, text);
          },
          held);
    });
  }

  std::optional<std::filesystem::path> save_file_dialog(const settings::FileDialogRequest& options) override {
    return file_dialog(options, GTK_FILE_CHOOSER_ACTION_SAVE);
  }
  std::optional<std::filesystem::path> open_file_dialog(const settings::FileDialogRequest& options) override {
    return file_dialog(options, GTK_FILE_CHOOSER_ACTION_OPEN);
  }

 private:
  // Cancelled, as a closed window's dialog is, when the loop has ended.
  std::optional<std::filesystem::path> file_dialog(const settings::FileDialogRequest& options,
                                                   GtkFileChooserAction action) {
    // Capturing `options` by reference works because this call has no time limit: the calling
    // thread stays here, and its request alive, until the closure has returned or has been
    // dropped.
    auto chosen = call_on_loop(main_loop(), [self = shared_from_this(), &options, action] {
      bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
      std::string title = options.title.value_or(save ? "保存" : "打开");
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), self->window_, action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (options.start_folder) gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
      for (const settings::FileDialogFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Patterns within one filter are alternatives: extension "csv" adds "*.csv", while an
        // entry of file_names has to match the whole name. The chooser takes ownership of the
        // filter below, so it is not released here.
        for (const std::string& extension : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
        for (const std::string& name : f.file_names) gtk_file_filter_add_pattern(filter, name.c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
      // Without this GTK would accept the name of an existing file without asking.
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (save && options.file_name) gtk_file_chooser_set_current_name(chooser, options.file_name->c_str());
      std::optional<std::filesystem::path> path;
      // Runs a nested loop until the user answers, so the window and page keep handling events
      // while this closure is still on the stack.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // GTK gives null for a choice without a local path; the caller then sees the same empty
        // result as for a cancel.
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
          path = name;
          g_free(name);
        }
      }
      g_object_unref(dialog);
      return path;
    });
    // Two levels of optional collapse into one: the outer is empty when the loop had ended, the
    // inner when the user cancelled.
    return chosen ? std::move(*chosen) : std::nullopt;
  }

  // Names the script by its index in options_.extra_scripts, so that vector must keep its order
  // and entries after build().
  struct ExtraRef {
    GtkMainWindow* window;
    std::size_t index;
  };

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tarvel");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Hands on the same window pointer, so that on_automation_view can return this window's view
    // to the session.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkMainWindow::on_automation_view), data);
  }
  // The session's one browsing context is the main window's own view, shown.
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    gtk_widget_show(GTK_WIDGET(self->window_));
    gtk_window_present(self->window_);
    return self->view_;
  }

  // Answers each request for the page's scheme, on the main thread. Another origin, a missing path
  // and a path unknown to the resolver all end in the same not-found error.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    std::string origin = origin_of(webkit_uri_scheme_request_get_uri(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageResponse> page;
    if (origin == kPageOrigin && path != nullptr) page = self->pages_(path);
    if (!page) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                  webkit_uri_scheme_request_get_uri(request));
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit reads the stream after this function has returned, so the bytes need a life of their
    // own. The stream does not copy them and its own notifier does nothing; the object data
    // attached below deletes the string when the stream is finalised.
    auto* bytes = new std::string(std::move(page->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "tarvel-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, page->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", self->options_.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", page->mime_type.c_str());
    // The response takes ownership of the headers, which is why they are not released with the
    // response and stream below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Turns a page message into JSON, gives it to the bridge with the view's origin, and returns
  // before the answer need exist. Returning TRUE tells WebKit that the reply comes through
  // `reply`.
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    char* text = jsc_value_to_json(value, 0);
    // A page's -0 is no revision: it reads as a signed zero, not as unsigned 0.
    auto message = json::parse_json_text(text != nullptr ? text : "null", {.negative_zero_signed = true});
    g_free(text);
    std::string origin = origin_of(webkit_web_view_get_uri(self->view_));
    // The reply and the context are borrowed from WebKit for this call only. Each gets a reference
    // here that the closure in `respond` gives up, so `respond` has to be called once per message:
    // a second call would release them twice.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    auto respond = [reply, context](BridgeReply answer) {
      // The bridge may answer from any thread, but JavaScript values and replies belong to the
      // main one.
      run_on_main([reply, context, answer = std::move(answer)] {
        if (answer.ok) {
          std::string json = json::compact_json(answer.value, {});
          // The page gets the answer as a string of JSON text and has to parse it: a value of 7
          // arrives as "7".
          JSCValue* result = jsc_value_new_string(context, json.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        } else {
          webkit_script_message_reply_return_error_message(reply, answer.error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    if (!message) {
      respond(BridgeReply{false, json::Value(), "the bridge message is not JSON"});
    } else {
      self->bridge_->handle_message(*message, origin, respond);
    }
    return TRUE;
  }

  static void on_extra_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* ref = static_cast<ExtraRef*>(data);
    char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    auto message = json::parse_json_text(text != nullptr ? text : "null");
    g_free(text);
    const ExtraScript& extra = ref->window->options_.extra_scripts[ref->index];
    if (message && extra.on_message) extra.on_message(*message);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // FALSE leaves the decision to WebKit's default. Only the two navigation kinds go on, and the
    // cast below is valid for them alone.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // Tells the decision's type: true for a navigation in place, false for a request to open a new
    // window, which is therefore refused whatever its URI and not reported to on_navigation.
    bool main_frame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
    // Only the application's own pages load in the main frame; nothing opens a new window.
    bool allowed = main_frame && origin_of(uri) == kPageOrigin;
    if (main_frame && self->options_.on_navigation) self->options_.on_navigation(uri != nullptr ? uri : "", allowed);
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Null tells WebKit that no view was made, so a script's window.open yields no window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }


  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    // The earlier stages of a load are skipped. WebKit sends the finished event after a failed
    // load too, so on_loaded alone does not prove success.
    if (event != WEBKIT_LOAD_FINISHED || !self->options_.on_loaded) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->options_.on_loaded(uri != nullptr ? uri : "");
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (self->options_.on_close_request) {
      self->options_.on_close_request();
    } else {
      quit_loop(0);
    }
    // TRUE stops GTK's default, which would destroy the window; closing is left to the handler or
    // to the loop's end.
    return TRUE;
  }

  // Serves both map-event and window-state-event, so it also runs when the window is minimised or
  // maximised. FALSE lets GTK go on with its own handling.
  static gboolean on_shown(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (self->options_.on_shown) self->options_.on_shown();
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (self->options_.on_focus_in) self->options_.on_focus_in();
    return FALSE;
  }

  // Kept whole for the window's life: the static handlers look up their callbacks and the content
  // security policy here on each event.
  WindowOptions options_;
  PageResolver pages_;
  std::shared_ptr<BridgeCommands> bridge_;
  // These four are null until build() has run, and the other methods use them unchecked.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace

bool on_main_thread() { return main_loop().on_loop_thread(); }

MainLoopDispatcher& main_loop() {
  // Never destroyed: workers may post to it while the process exits.
  static MainLoopDispatcher* loop = new MainLoopDispatcher([] {
    // Queued, never run here: the idle source runs on the thread that turns the loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_pending, nullptr, nullptr);
  });
  return *loop;
}

// Must be called on the thread that will run the loop, before any work is posted, since binding
// decides which thread on_main_thread() recognises.
bool init_toolkit(bool driven_by_automation) {
  main_loop().bind_to_this_thread();
  prepare_page_web_processes(driven_by_automation);
  // Set before GTK starts, as GDK derives from it the program class by which desktops match a
  // window to its application. The temporary string supplies the terminator that a string_view
  // does not promise.
  g_set_prgname(std::string(kApplicationId).c_str());
  return gtk_init_check(nullptr, nullptr);
}

int run_loop() {
  // Work queued by other threads before this point gets its wake here, and gtk_main then runs it.
  // loop_ended afterwards drops what is still queued and answers its waiters, so that no worker
  // hangs on a loop that has stopped. The ended state is final, so this runs once per process.
  main_loop().loop_started();
  gtk_main();
  main_loop().loop_ended();
  return g_exit_code.load();
}

void quit_loop(int exit_code) {
  // Stored before the quit is posted, so that run_loop finds it however soon gtk_main returns.
  g_exit_code = exit_code;
  run_on_main([] {
    // An open message box runs a loop of its own that would hold the quit back until
    // someone answers it; it is closed as if dismissed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
    }
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(windows);
    // gtk_main_quit requires a running gtk_main, and at level 0 there is none to leave.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void install_quit_signals() {
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
}

bool run_on_main(std::function<void()> work) { return main_loop().post(std::move(work)); }

std::shared_ptr<MainWindow> MainWindow::create(WindowOptions options, PageResolver pages,
                                               std::shared_ptr<BridgeCommands> bridge) {
  // make_shared comes before build() so that the object already has its shared owner when handlers
  // start to call its methods.
  auto window = std::make_shared<GtkMainWindow>(std::move(options), std::move(pages), std::move(bridge));
  if (!window->build()) return nullptr;
  return window;
}

}  // namespace tarvel::shell
