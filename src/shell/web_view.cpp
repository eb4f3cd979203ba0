/*
 * Builds the single WebKit view that shows the program's pages and links it to the command bridge.
 * Pages come from a private scheme, where serve_scheme_request answers asset requests with a fresh
 * nonce and hands out parked large replies by ticket. Navigation to any other scheme or host is
 * refused, and sub-frame documents are blocked, so every bridge message comes from the main frame.
 * The injected script posts each call as JSON text; on_script_message passes the command, argument
 * text and origin to the caller's handler with a PageReply, which rejects on destruction if never
 * answered. One ParkedReplies store is shared by the scheme handler, the replies and the load
 * hook, which empties it whenever a new document commits.
 */
#include "shell/web_view.h"

#include <sys/random.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "shell/assets.h"

namespace vesperon {

namespace {

// The script reaches this handler as window.webkit.messageHandlers.vesperon, and the detailed
// signal name in create_web_view must use the same text.
constexpr const char* kHandlerName = "vesperon";

// Injected at document start into the top frame only. Replies arrive as the text of
// {ok, value|error}, so a rejection carries the program's sentence itself (not an Error wrapping
// it), and the value is parsed here from the program's own text: a value handed over as an
// object is copied between processes through an unordered map, which shuffles its keys. A large
// value arrives as {ok, fetch: ticket} and is fetched from our scheme (ParkedReplies).
constexpr const char* kBridgeScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.vesperon;
  if (!port || window.__VESPERON__) return;
  const post = port.postMessage.bind(port);
  const fetchText = window.fetch.bind(window);
  const unread = "The answer could not be read";
  const listeners = new Map();
  function fetched(ticket) {
    return fetchText(REPLY_PATH + encodeURIComponent(ticket), { cache: "no-store" })
      .then((response) => (response.ok ? response.json() : Promise.reject(unread)))
      .catch(() => Promise.reject(unread));
  }
  function invoke(name, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then((text) => {
      let r = null;
      try { r = JSON.parse(text); } catch (e) { r = null; }
      if (r && r.ok === true && typeof r.fetch === "string") return fetched(r.fetch);
      return r && r.ok === true ? r.value : Promise.reject(r ? r.error : unread);
    });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a function");
    const name = String(event);
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (e) => handler(e);
    set.add(entry);
    return Promise.resolve(() => { set.delete(entry); });
  }
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of [...set]) {
      try { entry({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__VESPERON__",
      Object.assign({ value: Object.freeze({ inShell: true, invoke, listen }) }, fixed));
  Object.defineProperty(window, "__VESPERON_DELIVER__", Object.assign({ value: deliver }, fixed));
})();)JS";

// Our scheme and our host; everything else is somebody else's page.
bool is_app_uri(const char* uri) {
  // A null or unparsable URI counts as foreign, so a navigation to it is refused and a scheme
  // request for it gets 404.
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // Both the scheme and the host must be present and match; a URI of our scheme with another host,
  // or with no host, is not ours.
  const bool ours = scheme != nullptr && kAppScheme == scheme && host != nullptr &&
                    g_strcmp0(host, kPageHost) == 0;
  // The getters' strings belong to `parsed`, so the result is worked out before it is released.
  g_uri_unref(parsed);
  return ours;
}

// Sixteen random bytes in base64, which is 24 characters with "==" padding; a new one is made for
// each asset response.
std::string fresh_nonce() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop carries on from where it stopped; an
  // error or zero ends it.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A partial fill is thrown away whole: all sixteen bytes are rewritten.
  if (got < sizeof bytes) {
    // No kernel randomness: GLib's generator still gives a nonce the page cannot predict
    // from its own content.
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  // g_base64_encode returns a new allocation, copied into the string and then freed.
  gchar* text = g_base64_encode(bytes, sizeof bytes);
  std::string nonce(text);
  g_free(text);
  return nonce;
}

// The bytes of `holder->text`, which go with `holder` once WebKit has read them.
template <class Holder>
GBytes* bytes_of(std::unique_ptr<Holder> holder) {
  // Ownership moves from the unique_ptr to the GBytes free function; the text's buffer stays put
  // because the holder is never moved after this.
  Holder* held = holder.release();
  return g_bytes_new_with_free_func(held->text.data(), held->text.size(),
                                    [](gpointer p) { delete static_cast<Holder*>(p); }, held);
}

// A holder for a plain body, so it goes through bytes_of like a parked reply, which also has a
// `text` member.
struct AssetText {
  std::string text;
};

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The heap shared_ptr registered with the scheme in create_web_view.
  auto& parked = *static_cast<std::shared_ptr<ParkedReplies>*>(data);
  AssetResponse answer;
  GBytes* bytes = nullptr;
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string_view path = raw_path != nullptr ? raw_path : "";
  const bool ours = is_app_uri(webkit_uri_scheme_request_get_uri(request));
  if (ours && path.starts_with(kParkedReplyPath)) {
    // The ticket is the rest of the path after the reply prefix; when take yields nothing, `bytes`
    // stays null and the 404 branch below answers.
    auto reply = parked->take(path.substr(kParkedReplyPath.size()),
                              ParkedReplies::Clock::now());
    if (reply) {
      // Streamed from the parked text itself; it and its lease go once WebKit has read it.
      answer.content_type = "application/json";
      bytes = bytes_of(std::make_unique<ParkedReplies::Reply>(std::move(*reply)));
    }
  } else if (ours) {
    // asset_response decides status, type, body and any policy header for the path.
    answer = asset_response(path, fresh_nonce());
  }
  // Foreign URIs and unmatched tickets become 404 "Not found"; an asset answer keeps its own
  // status and body, wrapped in an AssetText.
  if (bytes == nullptr) {
    if (!ours || path.starts_with(kParkedReplyPath)) {
      answer.status = 404;
      answer.content_type = "text/plain";
      answer.body = "Not found";
    }
    bytes = bytes_of(std::make_unique<AssetText>(AssetText{std::move(answer.body)}));
  }
  // The length handed over is the exact byte count, so WebKit knows the body's size up front.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response takes its type from them, not from the call above.
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  // Stops the content being read as any type other than the one declared.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The policy header is sent only when the answer holds one.
  if (answer.csp) soup_message_headers_append(headers, "Content-Security-Policy", answer.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These references are released here; the bytes' free function deletes the holder once the last
  // reference goes.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
  // Returning TRUE means the decision was made here; FALSE leaves it to WebKit.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Only our scheme and host load in the view; a link elsewhere is dropped, not opened
      // anywhere.
      if (is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    // window.open and links to new windows are refused.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // The reply-capable message handler does not say which frame posted a message, so no
      // sub-frame may hold a document: every caller is then the main frame's page.
      if (!webkit_response_policy_decision_is_main_frame_main_resource(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // The main frame's own document takes WebKit's usual handling.
      return FALSE;
  }
  // Any other decision type is refused.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                             gpointer) {
  // TRUE means the menu is handled here, so none is shown.
  return TRUE;
}

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Every permission the page asks for is denied.
  webkit_permission_request_deny(request);
  return TRUE;
}

// Owned by the view through g_object_set_data_full, so it lives as long as the view and is shared
// by the message and load handlers.
struct BridgeData {
  WebKitWebView* view = nullptr;
  PageCallHandler on_call;
  std::shared_ptr<ParkedReplies> parked;
};

// A new document cannot fetch what was parked for the one before it.
void on_load_changed(WebKitWebView* /*view*/, WebKitLoadEvent event, gpointer data) {
  // At commit the old document is gone, so all its tickets go with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<BridgeData*>(data)->parked->drop_all();
}

gboolean on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* bridge = static_cast<BridgeData*>(data);
  // Made first so that every way out answers: the rejections below, or the destructor's rejection
  // when on_call never answers.
  PageReply answer(reply, jsc_value_get_context(value), bridge->parked);
  // The bridge script always posts a string; anything else is rejected.
  if (!jsc_value_is_string(value)) {
    answer.reject("The command call could not be read");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  // Parsed with exceptions off; invalid text gives a discarded value, which is not an object.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  const auto cmd = message.is_object() ? message.find("cmd") : message.end();
  if (!message.is_object() || cmd == message.end() || !cmd->is_string()) {
    answer.reject("The command call could not be read");
    return TRUE;
  }
  // Arguments are passed on as re-serialized text; a message without them, such as {"cmd":"x"},
  // calls on_call with "x" and "{}".
  const auto args = message.find("args");
  CallOrigin origin;
  origin.window_label = "main";
  const char* uri = webkit_web_view_get_uri(bridge->view);
  // The view's current address, or empty when it has none.
  origin.uri = uri != nullptr ? uri : "";
  origin.main_frame = true;  // sub-frames never hold a document (on_decide_policy)
  bridge->on_call(cmd->get<std::string>(), args == message.end() ? "{}" : args->dump(),
                  std::move(origin), std::move(answer));
  return TRUE;
}

#ifdef VESPERON_TEST_SEAMS
// The driver's session gets our one view, once; it never opens another.
WebKitWebView* hand_over_view(WebKitAutomationSession* /*session*/, gpointer data) {
  GObject* view = G_OBJECT(data);
  // The mark is kept on the view itself, so a second request gets null.
  if (g_object_get_data(view, "vesperon-handed-over") != nullptr) return nullptr;
  g_object_set_data(view, "vesperon-handed-over", GINT_TO_POINTER(1));
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                           gpointer view) {
  // The session asks for views through this signal; the view is not referenced for it.
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), view);
}
#endif

}  // namespace

std::string page_address(std::string_view page) {
  // The page name is appended after "/" as it stands, with nothing escaped.
  return std::string(kAppScheme) + "://" + kPageHost + "/" + std::string(page);
}

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context,
                     std::shared_ptr<ParkedReplies> parked)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(static_cast<JSCContext*>(g_object_ref(context))),
      parked_(std::move(parked)) {}

PageReply::PageReply(PageReply&& other) noexcept
    : reply_(other.reply_), context_(other.context_), parked_(std::move(other.parked_)) {
  // The moved-from object holds null, so its destructor neither rejects nor releases.
  other.reply_ = nullptr;
  other.context_ = nullptr;
}

PageReply::~PageReply() {
  // The page's promise therefore always settles, even when the handler drops the reply.
  if (reply_ != nullptr) reject("The command was not answered");
  if (context_ != nullptr) g_object_unref(context_);
}

void PageReply::answer(bool resolved, std::string json, std::vector<std::shared_ptr<void>> kept) {
  // Only the first call answers; std::exchange clears reply_ so later calls and the destructor
  // skip.
  if (reply_ == nullptr) return;
  WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
  // Only successful answers longer than kInlineReplyLimit are parked; rejections and short values
  // go inline, and `kept` travels with the parked text.
  if (resolved && parked_ && json.size() > kInlineReplyLimit) {
    // The page reads it as it reads a file of ours; the text is our own writers', and a page
    // that cannot parse it rejects the call as for any unreadable answer.
    const auto now = ParkedReplies::Clock::now();
    // Expired entries are cleared before each new one is added.
    parked_->drop_expired(now);
    const std::string ticket = parked_->park(std::move(json), std::move(kept), now);
    // Nothing else may come by to drop it when the page never fetches it.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kParkLimit.count() + 1),
        [](gpointer data) -> gboolean {
          // Fires one second past the park limit, so this entry has expired by then; the weak
          // pointer never keeps the store alive after the view is gone, and the timer fires once.
          if (auto parked = static_cast<std::weak_ptr<ParkedReplies>*>(data)->lock()) {
            parked->drop_expired(ParkedReplies::Clock::now());
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ParkedReplies>(parked_),
        [](gpointer data) { delete static_cast<std::weak_ptr<ParkedReplies>*>(data); });
    // The page sees a fetch ticket and reads the text from the reply path plus the ticket.
    const std::string ticket_json = R"({"ok":true,"fetch":")" + ticket + R"("})";
    JSCValue* value = jsc_value_new_string(context_, ticket_json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    return;
  }
  // The text goes over as it was written; the bridge script parses it.
  JSCValue* value = nullptr;
  // Text that is not valid JSON is never wrapped; for example resolved "[1,2]" becomes
  // {"ok":true,"value":[1,2]}.
  if (nlohmann::json::accept(json)) {
    const std::string wrapped = std::string(resolved ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") +
                                json + "}";
    value = jsc_value_new_string(context_, wrapped.c_str());
  }
  if (value != nullptr) {
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    // An invalid text reaches the page as this error rather than as a value.
    webkit_script_message_reply_return_error_message(reply, "The answer could not be read");
  }
  webkit_script_message_reply_unref(reply);
}

void PageReply::reject(std::string_view sentence) {
  // The sentence becomes a JSON string, so the page's rejection reason is the sentence itself.
  answer(false, nlohmann::json(std::string(sentence)).dump());
}

Result<WebKitWebView*> create_web_view(WebViewOptions options) {
  // Site data and cache live in two folders under the program's data folder.
  const std::string data = (options.data_folder / "webview").string();
  const std::string cache = (options.data_folder / "webview-cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (context == nullptr) return make_error("The web view could not be made");
  // The smallest cache model suits a view that only loads local pages.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto parked = std::make_shared<ParkedReplies>();
  const std::string scheme(kAppScheme);
  // The handler gets its own heap copy of the shared pointer, deleted when the context drops the
  // scheme.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), serve_scheme_request, new std::shared_ptr<ParkedReplies>(parked),
      [](gpointer p) { delete static_cast<std::shared_ptr<ParkedReplies>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled so pages on it count as secure and can fetch parked replies
  // from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge_script = kBridgeScript;
  const std::string_view path_mark = "REPLY_PATH";
  // The placeholder appears once in the script and becomes the reply path as a quoted JSON string
  // literal.
  bridge_script.replace(bridge_script.find(path_mark), path_mark.size(),
                        nlohmann::json(std::string(kParkedReplyPath)).dump());
  // Top frame only, at document start, so window.__VESPERON__ is fixed before any page script can
  // define it.
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  // No inspector, no scripted pop-ups and no file-URL access for the page.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef VESPERON_TEST_SEAMS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              options.TEST_console_to_stdout);
#endif

  // Outside test builds the view is never under automation.
  bool automation = false;
#ifdef VESPERON_TEST_SEAMS
  automation = options.TEST_automation;
  if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
#endif
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings",
                                            settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
#ifdef VESPERON_TEST_SEAMS
  if (automation) {
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
#endif
  g_object_unref(settings);
  g_object_unref(context);  // the view keeps it

  // Takes over the caller's handler and the shared parked store.
  auto* bridge = new BridgeData{view, std::move(options.on_call), std::move(parked)};
  g_object_set_data_full(G_OBJECT(view), "vesperon-bridge", bridge,
                         [](gpointer p) { delete static_cast<BridgeData*>(p); });
  // The detailed signal name must match kHandlerName, or replies would never be connected.
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kHandlerName)).c_str(),
                   G_CALLBACK(on_script_message), bridge);
  // A null world name registers the handler in the page's default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  g_object_unref(content);  // the view keeps it

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), bridge);
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission), nullptr);
  // Dropped files would reach the page or navigate to them; the view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  // background_rgba packs 0xRRGGBBAA; for example 0x202020ff gives red, green and blue of 32/255,
  // about 0.125, and alpha 1.0.
  GdkRGBA background;
  background.red = ((options.background_rgba >> 24) & 0xff) / 255.0;
  background.green = ((options.background_rgba >> 16) & 0xff) / 255.0;
  background.blue = ((options.background_rgba >> 8) & 0xff) / 255.0;
  background.alpha = (options.background_rgba & 0xff) / 255.0;
  webkit_web_view_set_background_color(view, &background);
  return view;
}

void load_page(WebKitWebView* view, std::string_view page) {
  webkit_web_view_load_uri(view, page_address(page).c_str());
}

void emit_to_page(WebKitWebView* view, std::string_view event, std::string_view payload_json) {
  // The event name is quoted as JSON while payload_json goes in as written, so it must be a valid
  // expression; the guard makes the call a no-op when the bridge is absent.
  const std::string script = "window.__VESPERON_DELIVER__ && window.__VESPERON_DELIVER__(" +
                             nlohmann::json(std::string(event)).dump() + "," +
                             std::string(payload_json) + ");";
  // Run without a callback, so nothing reports whether the page took it.
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace vesperon
