/*
 * Checks the embedded UI assets against the files under VESPERON_UI_ROOT. Every file must be
 * embedded, decode to its exact bytes and be stored as one Brotli stream smaller than the plain
 * bytes. The page's modules must match the assets folder, import only embedded modules and form no
 * import loop. Keys match exactly. The page response must carry the style nonce and a policy whose
 * script hash is the SHA-256 of the entry module. The helpers derive these expectations from the
 * source files instead of hard-coding them.
 */
#include "shell/assets.h"
#include "shell/gen/module_graph.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace vesperon {
namespace {

// The whole file is read in binary; a file that cannot be opened gives an empty string.
std::string read_ui(const std::string& relative) {
  std::ifstream in(std::filesystem::path(VESPERON_UI_ROOT) / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This is a CSP hash source: base64 of the 32-byte SHA-256 digest is 44 characters, so the buffer
// of 64 leaves room for the terminating NUL. "'sha256-" (8), the digest (44) and the closing quote
// (1) make the 53 checked below.
std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64] = {};
  const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(n)) + "'";
}

// The module the page starts, as its module script element names it.
std::string script_key() {
  // Takes the first module script element of index.html and reads up to the next double quote. If
  // there is no such element, the result is empty.
  const std::string page = read_ui("index.html");
  const std::string element = "<script type=\"module\" src=\"";
  const auto at = page.find(element);
  if (at == std::string::npos) return {};
  const auto from = at + element.size();
  return page.substr(from, page.find('"', from) - from);
}

// The page's modules: the entry, the frame and the views' parts.
const char* const kModules[] = {
    "/assets/app.js",           "/assets/frame.js",          "/assets/terms.js",
    "/assets/status.js",        "/assets/prefs.js",          "/assets/files.js",
    "/assets/files_menu.js",    "/assets/files_pictures.js", "/assets/files_trash.js",
    "/assets/files_state.js",   "/assets/group.js",          "/assets/group_add.js",
    "/assets/group_cards.js",   "/assets/group_pickers.js",  "/assets/group_state.js",
};

// The keys a module imports by a relative name ("./frame.js" from "/assets/app.js").
std::vector<std::string> imported_keys(const std::string& key, const std::string& script) {
  std::vector<std::string> out;
  // The folder keeps its trailing slash: for "/assets/app.js" it is "/assets/", so an import of
  // "./frame.js" becomes "/assets/frame.js".
  const std::string folder = key.substr(0, key.rfind('/') + 1);
  // Only double-quoted names starting with "./" count, and a match inside a comment or a string
  // counts as well. The search restarts one character after each match.
  for (const std::string lead : {"from \"./", "import \"./"}) {
    for (auto at = script.find(lead); at != std::string::npos; at = script.find(lead, at + 1)) {
      const auto from = at + lead.size();
      out.push_back(folder + script.substr(from, script.find('"', from) - from));
    }
  }
  return out;
}

TEST(Assets, EveryFileOfUiIsEmbeddedAndDecodesToItsBytes) {
  std::size_t files = 0;
  // The walk is recursive, and it counts regular files only. Matching list_assets' size then rules
  // out embedded entries with no file behind them.
  for (const auto& file : std::filesystem::recursive_directory_iterator(VESPERON_UI_ROOT)) {
    if (!file.is_regular_file()) continue;
    ++files;
    const std::string relative =
        std::filesystem::relative(file.path(), VESPERON_UI_ROOT).generic_string();
    // Keys are "/" plus the relative path with forward slashes.
    const auto plain = get_asset("/" + relative);
    ASSERT_TRUE(plain.has_value()) << relative;
    EXPECT_EQ(*plain, read_ui(relative)) << relative;
  }
  EXPECT_EQ(list_assets().size(), files);
}

TEST(Assets, EveryModuleIsEmbeddedAndServedAsAScript) {
  EXPECT_EQ(script_key(), "/assets/app.js");
  // The folder is read without recursion, so a .js file added or removed there without updating
  // kModules fails the comparison.
  std::set<std::string> listed(std::begin(kModules), std::end(kModules));
  std::set<std::string> found;
  for (const auto& file : std::filesystem::directory_iterator(
           std::filesystem::path(VESPERON_UI_ROOT) / "assets"))
    if (file.path().extension() == ".js") found.insert("/assets/" + file.path().filename().string());
  EXPECT_EQ(found, listed);
  for (const char* key : kModules) {
    // The nonce is arbitrary here; scripts carry no policy of their own.
    const auto response = asset_response(key, "n");
    EXPECT_EQ(response.status, 200) << key;
    EXPECT_EQ(response.content_type, "text/javascript") << key;
    EXPECT_FALSE(response.csp.has_value()) << key;
  }
}

TEST(Assets, EveryImportNamesAnEmbeddedModule) {
  std::set<std::string> imported;
  for (const char* key : kModules) {
    const auto script = get_asset(key);
    ASSERT_TRUE(script.has_value()) << key;
    for (const auto& wanted : imported_keys(key, *script)) {
      EXPECT_TRUE(get_asset(wanted).has_value()) << key << " imports " << wanted;
      imported.insert(wanted);
    }
  }
  // Every module but the entry is imported by another: none lies there unused.
  for (const char* key : kModules) {
    // key is compared as a string with the entry's key; the set counts each imported module once,
    // so 1 means imported at least once.
    if (key != script_key()) {
      EXPECT_EQ(imported.count(key), 1u) << key;
    }
  }
}

TEST(Assets, EveryImportPointsDown) {
  page_modules::Imports imports;
  for (const char* key : kModules) {
    const auto script = get_asset(key);
    ASSERT_TRUE(script.has_value()) << key;
    imports[key] = imported_keys(key, *script);
  }
  // An empty vector from import_loop is the passing answer.
  EXPECT_EQ(page_modules::import_loop(imports), std::vector<std::string>{});
}

TEST(Assets, StoredBytesAreOneCompleteBrotliStream) {
  for (const auto& entry : list_assets()) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t in_left = entry.stored.size();
    auto* in = reinterpret_cast<const std::uint8_t*>(entry.stored.data());
    // Decoding is a single call into a 1 MiB buffer. An asset that decodes larger than that fails
    // here, since the result would not be success.
    std::string out(1 << 20, '\0');
    std::size_t out_left = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    const auto result =
        BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
    BrotliDecoderDestroyInstance(state);
    EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS) << entry.key;
    // in_left at zero means no bytes follow the stream; the last check requires the stored bytes
    // to be fewer than the decoded ones.
    EXPECT_EQ(in_left, 0u) << entry.key << ": bytes after the stream";
    EXPECT_LT(entry.stored.size(), out.size() - out_left) << entry.key << ": not compressed";
  }
}

TEST(Assets, KeysMatchExactly) {
  EXPECT_TRUE(get_asset("/index.html").has_value());
  // Keys are case-sensitive and need the leading slash; a trailing slash or a bare folder name
  // finds nothing.
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.html/", "/assets/", "", "/missing.js"})
    EXPECT_FALSE(get_asset(key).has_value()) << key;
}

TEST(Assets, ScriptHashIsTheDigestOfThePlainScript) {
  const std::string key = script_key();
  ASSERT_FALSE(key.empty());
  const auto expected = hash_source(*get_asset(key));
  EXPECT_EQ(expected.size(), 53u);
  // Both page names must give exactly one source, the hash of the entry module.
  for (const char* page : {"/index.html", "/other.html"}) {
    const auto sources = csp_hash_sources(page);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], expected);
  }
}

TEST(Assets, PageResponseCarriesNonceAndPolicy) {
  // The placeholder must be gone from the body, replaced by the given nonce. The same nonce and
  // the script hash appear in the policy.
  const auto response = asset_response("/index.html", "bm9uY2U=");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html");
  EXPECT_EQ(response.body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(response.body.find("nonce=\"bm9uY2U=\""), std::string::npos);
  ASSERT_TRUE(response.csp.has_value());
  EXPECT_EQ(*response.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-bm9uY2U='; "
            "base-uri 'none'; form-action 'none'; img-src 'self' data:; script-src 'self' " +
                hash_source(*get_asset(script_key())));
}

TEST(Assets, RootServesThePageAndOtherFilesHaveNoPolicy) {
  struct Row {
    const char* path;
    int status;
    const char* type;
    bool policy;
  };
  // "/" serves the page with its policy, while an unknown path gets a plain-text 404 without one.
  const Row rows[] = {
      {"/", 200, "text/html", true},
      {"/assets/app.css", 200, "text/css", false},
      {"/assets/app.js", 200, "text/javascript", false},
      {"/nothing", 404, "text/plain", false},
  };
  for (const auto& row : rows) {
    const auto response = asset_response(row.path, "n");
    EXPECT_EQ(response.status, row.status) << row.path;
    EXPECT_EQ(response.content_type, row.type) << row.path;
    EXPECT_EQ(response.csp.has_value(), row.policy) << row.path;
  }
}

}  // namespace
}  // namespace vesperon
