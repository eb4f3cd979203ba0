#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/app_icon.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "sync/support/child_process.h"

namespace vesperon {
namespace {

constexpr const char* kContextFailed =
    "VESPERON failed to start: the application context failed during its creation";

AppContext throws_a_runtime_error() { throw std::runtime_error("no icon today"); }
AppContext throws_something_else() { throw 7; }

// Whatever the building throws on the start-up thread comes back as the sentence of a failed
// start, not as the end of the process.
TEST(AppContext, ABuildingThatThrowsIsAFailedStart) {
  const struct Row {
    AppContext (*build)();
    std::string sentence;
  } rows[] = {
      {throws_a_runtime_error, std::string(kContextFailed) + ": no icon today"},
      {throws_something_else, std::string(kContextFailed) + ": an unknown error"},
  };
  for (const Row& row : rows) {
    auto context = build_app_context_on_startup_thread(row.build);
    ASSERT_FALSE(context.ok());
    EXPECT_EQ(context.error(), row.sentence);
  }
}

// The real program: a start-up thread that throws ends it as a failed start does, with the
// sentence on the error stream and exit code 101 (not SIGABRT), before any window or folder.
TEST(AppContext, TheProgramEndsWith101WhenTheStartupThreadThrows) {
  testing::TempHome home;
  testing::ScopedEnv throws("VESPERON_TEST_STARTUP_THROWS", "no icon today");
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  const auto output = home.root() / "vesperon.out";
  testing::ChildProcess app(VESPERON_APP_BIN, {}, output);
  ASSERT_TRUE(app.started()) << "cannot start " << VESPERON_APP_BIN;
  // Only a program that never gets past its start ends here; one that hangs is a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!app.poll() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!app.poll()) app.kill();
  EXPECT_EQ(app.wait(), 101) << app.output();
  EXPECT_EQ(app.output(), std::string(kContextFailed) + ": no icon today\n");
  EXPECT_FALSE(std::filesystem::exists(home.sync_folder()));
}

TEST(AppContext, BuiltOnTheStartupThreadWithTheWindowAndIcon) {
  auto context = build_app_context_on_startup_thread();
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->identifier, "com.vesperon.desktop");
  EXPECT_EQ(context->version, "0.1.21");
  EXPECT_EQ(context->product.name, "VESPERON");
  EXPECT_EQ(context->product.version, (VersionTriple{0, 1, 21}));
  EXPECT_EQ(context->product.authors, "VESPERON");
  EXPECT_EQ(context->product.description, "VESPERON Desktop");
  EXPECT_EQ(context->product.package_name, "vesperon-desktop");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.page, "index.html");
  EXPECT_EQ(context->window.width, 1040);
  EXPECT_EQ(context->window.min_height, 560);
  ASSERT_TRUE(context->default_icon.has_value());
  EXPECT_EQ(context->default_icon->pixels.size(),
            std::size_t{context->default_icon->width} * context->default_icon->height * 4);
}

TEST(ProductInfo, ParsesOnlyPlainSemanticVersions) {
  struct Row {
    std::string_view text;
    std::optional<VersionTriple> version;
  };
  const Row rows[] = {
      {"0.1.21", VersionTriple{0, 1, 21}},
      {"10.0.3", VersionTriple{10, 0, 3}},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615u, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},  // past 64 bits
      {"0.01.2", std::nullopt},                    // a leading zero
      {"0.1", std::nullopt},
      {"0.1.21.0", std::nullopt},
      {"0.1.21-rc1", std::nullopt},
      {"0..1", std::nullopt},
      {" 0.1.21", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_semantic_version(row.text), row.version) << row.text;
  }
}

TEST(AppIcon, OpaqueDiscOnTransparentCornersWithAWhiteLetter) {
  for (const std::uint32_t size : {16u, 22u, 32u, 64u}) {
    const RgbaImage icon = render_app_icon(size);
    ASSERT_EQ(icon.pixels.size(), std::size_t{size} * size * 4);
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
      return &icon.pixels[(std::size_t{y} * size + x) * 4];
    };
    EXPECT_EQ(at(0, 0)[3], 0) << size;
    EXPECT_EQ(at(size - 1, size - 1)[3], 0) << size;
    // Left of the letter: the blue ground, opaque.
    const auto* ground = at(size / 8 + 1, size / 2);
    EXPECT_EQ(ground[3], 255) << size;
    EXPECT_EQ(ground[2], 0xff) << size;
    EXPECT_LT(ground[0], 0x80) << size;
    // The bottom point of the V is white.
    const auto* letter = at(size / 2, size * 70 / 100 - 1);
    EXPECT_GT(letter[0], 0xc0) << size;
  }
  EXPECT_TRUE(render_app_icon(0).pixels.empty());
}

}  // namespace
}  // namespace vesperon
