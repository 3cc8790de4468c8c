/* Bare WebKitGTK window: the baseline for the start-up benchmark.
 *
 * One 1280x800 GTK window with one web view showing a built page from the folder given as
 * argv[1], served through a custom "app" scheme (unknown paths answer index.html) with the same
 * content security policy header as the app. A document-start script defines a tiny
 * window.__shell whose invoke("shell:page.painted") prints "first paint" with a monotonic
 * timestamp to stderr; every other invoke resolves null.
 *
 * BARE_ENROLLED=1 answers `runner_config` as an enrolled machine's, so the page shows its workspace.
 * BARE_AUTOMATION=1 allows WebDriver automation (attach mode through WEBKIT_INSPECTOR_SERVER), so
 * the end-to-end harness can be exercised against this program before the app exists.
 * BARE_NO_GL=1 draws without OpenGL compositing, as the app does on a machine without a GPU.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

#define CSP "default-src 'self'; img-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost " \
            "https: http://localhost:3030 http://127.0.0.1:3030; style-src 'self' 'unsafe-inline'; " \
            "script-src 'self'"

static const char *SHELL_JS =
    "(function(){\n"
    "  if (window.__shell) return;\n"
    "  var h = window.webkit.messageHandlers;\n"
    "  window.__shell = Object.freeze({\n"
    "    invoke: function(cmd, args) {\n"
    "      if (cmd === 'shell:page.painted') h.painted.postMessage(String(location.pathname));\n"
    "      if (cmd === 'runner_config' && window.__bareEnrolled) return Promise.resolve({ enrolled: true, runnerId: 'r_bench', name: 'bench' });\n"
    "      return Promise.resolve(null);\n"
    "    },\n"
    "    listen: function(event, handler) { return function(){}; },\n"
    "    deliver: function(text) {}\n"
    "  });\n"
    "})();\n";

static char *root_dir;
static GtkWidget *main_window;
static WebKitWebView *main_view;
static gboolean painted_once;

static const char *content_type_for(const char *path)
{
    static const struct { const char *ext, *type; } types[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
        {".wasm", "application/wasm"}, {".txt", "text/plain; charset=utf-8"},
    };
    const char *dot = strrchr(path, '.');
    if (dot)
        for (gsize i = 0; i < G_N_ELEMENTS(types); i++)
            if (g_ascii_strcasecmp(dot, types[i].ext) == 0) return types[i].type;
    return "application/octet-stream";
}

/* Maps a request path to a file under root_dir; NULL when it is not a regular file there. */
static char *file_for(const char *req_path)
{
    if (!req_path || !*req_path || strcmp(req_path, "/") == 0) return NULL;
    char *unescaped = g_uri_unescape_string(req_path, NULL);
    if (!unescaped) return NULL;
    char **parts = g_strsplit(unescaped, "/", -1);
    g_free(unescaped);
    for (char **p = parts; *p; p++)
        if (strcmp(*p, "..") == 0) { g_strfreev(parts); return NULL; }
    char *rel = g_strjoinv("/", parts);
    g_strfreev(parts);
    char *full = g_build_filename(root_dir, rel, NULL);
    g_free(rel);
    if (!g_file_test(full, G_FILE_TEST_IS_REGULAR)) { g_free(full); return NULL; }
    return full;
}

static void serve(WebKitURISchemeRequest *req, gpointer unused)
{
    (void)unused;
    char *path = file_for(webkit_uri_scheme_request_get_path(req));
    if (!path) path = g_build_filename(root_dir, "index.html", NULL);
    char *data = NULL;
    gsize len = 0;
    GError *err = NULL;
    if (!g_file_get_contents(path, &data, &len, &err)) {
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        g_free(path);
        return;
    }
    GBytes *bytes = g_bytes_new_take(data, len);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *resp = webkit_uri_scheme_response_new(stream, (gint64)len);
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    const char *type = content_type_for(path);
    webkit_uri_scheme_response_set_content_type(resp, type);
    /* The page's fetch() sees only the headers set here, not the content type set above. */
    SoupMessageHeaders *h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", type);
    soup_message_headers_append(h, "Content-Security-Policy", CSP);
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_free(path);
}

static void on_painted(WebKitUserContentManager *ucm, WebKitJavascriptResult *value, gpointer unused)
{
    (void)ucm; (void)value; (void)unused;
    if (painted_once) return;
    painted_once = TRUE;
    fprintf(stderr, "first paint at %" G_GINT64_FORMAT " us (monotonic)\n", g_get_monotonic_time());
    fflush(stderr);
}

static WebKitWebView *on_create_web_view(WebKitAutomationSession *s, gpointer unused)
{
    (void)s; (void)unused;
    return main_view;
}

static void on_automation_started(WebKitWebContext *ctx, WebKitAutomationSession *s, gpointer unused)
{
    (void)ctx; (void)unused;
    WebKitApplicationInfo *info = webkit_application_info_new();
    webkit_application_info_set_name(info, "BareWindow");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(s, info);
    webkit_application_info_unref(info);
    g_signal_connect(s, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
    fprintf(stderr, "automation session started\n");
}

static void on_view_close(WebKitWebView *view, gpointer unused)
{
    (void)view; (void)unused;
    gtk_widget_destroy(main_window);
}

int main(int argc, char **argv)
{
    if (argc != 2 || !g_file_test(argv[1], G_FILE_TEST_IS_DIR)) {
        fprintf(stderr, "usage: %s PAGE_FOLDER   (a folder holding index.html)\n", argv[0]);
        return 2;
    }
    fprintf(stderr, "start at %" G_GINT64_FORMAT " us (monotonic)\n", g_get_monotonic_time());
    gboolean automation = g_strcmp0(g_getenv("BARE_AUTOMATION"), "1") == 0;
    if (!automation) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    root_dir = g_canonicalize_filename(argv[1], NULL);
    gtk_init(&argc, &argv);

    WebKitWebContext *ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "app", serve, NULL, NULL);
    WebKitSecurityManager *sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "app");
    if (automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), NULL);
    }

    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::painted", G_CALLBACK(on_painted), NULL);
    webkit_user_content_manager_register_script_message_handler(ucm, "painted");
    WebKitUserScript *script = webkit_user_script_new(SHELL_JS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    if (g_strcmp0(g_getenv("BARE_ENROLLED"), "1") == 0) {
        /* The page then paints its workspace, as the app does on an enrolled machine. */
        WebKitUserScript *flag = webkit_user_script_new("window.__bareEnrolled = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(ucm, flag);
        webkit_user_script_unref(flag);
    }

    main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                             "user-content-manager", ucm,
                                             "is-controlled-by-automation", automation, NULL));
    g_signal_connect(main_view, "close", G_CALLBACK(on_view_close), NULL);
    if (g_strcmp0(g_getenv("BARE_NO_GL"), "1") == 0)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(main_view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_window), "Bare window");
    gtk_window_set_default_size(GTK_WINDOW(main_window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(main_view));
    g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(main_window);

    webkit_web_view_load_uri(main_view, "app://main/index.html");
    gtk_main();
    g_object_unref(ucm);
    g_object_unref(ctx);
    g_free(root_dir);
    return 0;
}
