// The window's web view: the embedded page under our own scheme, the page's bridge (invoke,
// listen and the in-shell marker, injected at document start), and the rules that keep the
// page on our scheme.
//
// Main thread only, except where a comment says otherwise. The page sees
//   window.__VESPERON__ = { inShell: true, invoke(name, args) -> Promise, listen(event, handler) }
// invoke resolves with the command's JSON value and rejects with its sentence (a string).
// listen's handler receives { event, payload }; it returns a promise of an unlisten function.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/permission.h"
#include "platform/result.h"
#include "shell/parked_replies.h"

namespace vesperon {

// The page's address: our scheme, a fixed host, the configured page.
inline constexpr const char* kPageHost = "app";
std::string page_address(std::string_view page);

// One page call's answer. Move-only; answered exactly once, on the main thread. A reply that
// is dropped unanswered rejects the call, so the page's promise never hangs.
//
// A resolved value above kInlineReplyLimit is parked in `parked` and the page's bridge fetches
// it over our scheme (parked_replies.h), so this process holds its text once, until the page
// has read it; without `parked` every value goes with the reply.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context,
            std::shared_ptr<ParkedReplies> parked = nullptr);
  PageReply(PageReply&& other) noexcept;
  PageReply& operator=(PageReply&&) = delete;
  PageReply(const PageReply&) = delete;
  ~PageReply();

  // `json`: the value when resolved; for a rejection a JSON string holding the sentence.
  // `kept` is let go once the page has the text (at once when it goes with the reply).
  void answer(bool resolved, std::string json, std::vector<std::shared_ptr<void>> kept = {});
  void reject(std::string_view sentence);

 private:
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
  std::shared_ptr<ParkedReplies> parked_;
};

// Called on the main thread for every call the page makes, with the calling document's origin.
using PageCallHandler = std::function<void(std::string command, std::string args_json,
                                           CallOrigin origin, PageReply reply)>;

struct WebViewOptions {
  std::filesystem::path data_folder;  // the page's local storage and caches
  PageCallHandler on_call;
  std::uint32_t background_rgba = 0xffffffff;
#ifdef VESPERON_TEST_SEAMS
  // Test seam: console messages to standard output.
  bool TEST_console_to_stdout = false;
  // Test seam: the view is driven by WebKitWebDriver (the program's --automation switch).
  bool TEST_automation = false;
#endif
};

// A web view with our scheme registered on its own web context, the bridge installed and the
// safety rules connected. The page is not loaded yet (load_page). Fails with WebKit's text.
Result<WebKitWebView*> create_web_view(WebViewOptions options);
void load_page(WebKitWebView* view, std::string_view page);

// Sends an event to the page's listeners; `payload_json` must be a JSON text.
void emit_to_page(WebKitWebView* view, std::string_view event, std::string_view payload_json);

}  // namespace vesperon
