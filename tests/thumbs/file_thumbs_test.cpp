#include "thumbs/file_thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "app/support/fake_app.h"
#include "support/temp_home.h"
#include "thumbs/support/reference_base64.h"
#include "thumbs/reply_budget.h"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fixed modification time: 1700000000 s and 123456789 ns, that is 1700000000123 ms.
constexpr time_t kSeconds = 1'700'000'000;
constexpr long kNanoseconds = 123'456'789;
constexpr std::uint64_t kMilliseconds = 1'700'000'000'123;

using Entries = std::vector<std::pair<std::string, std::string>>;  // path, image

// The entries of file_thumbs_json's reply.
Result<Entries> thumbs_of(const std::vector<std::string>& paths, ThumbBudget::Lease& lease) {
  auto text = file_thumbs_json(paths, lease);
  if (!text) return std::move(text).take_error();
  Entries entries;
  for (const nlohmann::json& entry : nlohmann::json::parse(*text)) {
    entries.push_back({entry.at("path").get<std::string>(), entry.at("image").get<std::string>()});
  }
  return entries;
}

std::string png_url(const std::string& bytes) {
  return testing::reference_data_url("image/png", bytes);
}

// The cache file name by the recipe, written out here rather than taken from the program:
// the first 12 bytes of SHA-256("v4" + canonical path + milliseconds), in hex, and ".png".
std::string recipe_cache_name(const fs::path& canonical, std::uint64_t ms) {
  const std::string key = "v4" + canonical.native() + std::to_string(ms);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EXPECT_EQ(EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  std::string name;
  for (int i = 0; i < 12; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    name += two;
  }
  return name + ".png";
}

// `file_thumbs` through the real dispatcher, in a temporary home with its sync folder.
class FileThumbsTest : public ::testing::Test {
 protected:
  FileThumbsTest() {
    fs::create_directories(home_.sync_folder());
    fs::create_directories(outside());
  }

  fs::path outside() const { return home_.root() / "outside"; }
  fs::path thumbs_folder() const { return home_.app_folder() / "thumbs"; }

  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }

  // A file below the sync folder, last written at the fixed time; its full path as text.
  std::string put(const std::string& rel, const std::string& content) const {
    const fs::path path = home_.sync_folder() / rel;
    write(path, content);
    set_mtime(path, kSeconds, kNanoseconds);
    return path.string();
  }

  static void set_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // The path of the cache file of the item at `path` for the fixed time.
  fs::path cache_path(const std::string& path) const {
    return thumbs_folder() / recipe_cache_name(fs::canonical(path), kMilliseconds);
  }

  void put_cache(const std::string& path, const std::string& content) const {
    write(cache_path(path), content);
  }

  Entries thumbs(const std::vector<std::string>& paths) {
    auto reply = dispatch_command("file_thumbs", json{{"paths", paths}}.dump(), app_);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    EXPECT_TRUE(reply->resolved) << reply->json;
    Entries entries;
    for (const json& entry : json::parse(reply->json)) {
      entries.emplace_back(entry.at("path").get<std::string>(),
                           entry.at("image").get<std::string>());
    }
    return entries;
  }

  testing::TempHome home_;
  testing::FakeApp app_;
};

TEST_F(FileThumbsTest, EmptyListAnswersAnEmptyArrayAfterMakingTheThumbnailFolder) {
  EXPECT_EQ(thumbs({}), Entries{});
  EXPECT_TRUE(fs::is_directory(thumbs_folder()));
}

TEST_F(FileThumbsTest, PicturesAreSentWholeWithTheTypeOfTheirExtension) {
  const struct Row {
    const char* name;
    const char* media_type;  // none: no entry
  } rows[] = {
      {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"b.png", "image/png"},
      {"c.gif", "image/gif"},
      {"d.WebP", "image/webp"},
      {"e.jpe", nullptr},
      {"f.bmp", nullptr},
      {"g.svg", nullptr},
      {"h.heic", nullptr},
      {"ends in point.", nullptr},
      {"no point", nullptr},
      {".png", nullptr},
      {"png", nullptr},
      {"x.png.txt", nullptr},
  };
  std::vector<std::string> paths;
  Entries expected;
  for (const Row& row : rows) {
    const std::string content = std::string("bytes of ") + row.name;
    paths.push_back(put(row.name, content));
    if (row.media_type != nullptr) {
      expected.emplace_back(paths.back(), testing::reference_data_url(row.media_type, content));
    }
  }
  EXPECT_EQ(thumbs(paths), expected);
}

TEST_F(FileThumbsTest, PictureSizeMustBeOneToTwoPointFiveMillionBytes) {
  const std::string empty = put("empty.png", "");
  const std::string largest = put("largest.png", std::string(kLocalThumbLimit, 'p'));
  const std::string over = put("over.png", std::string(kLocalThumbLimit + 1, 'p'));
  const Entries entries = thumbs({empty, largest, over});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, largest);
  EXPECT_EQ(entries[0].second, png_url(std::string(kLocalThumbLimit, 'p')));
}

TEST_F(FileThumbsTest, OnlyTheFirstEightyPathsAreHandled) {
  std::vector<std::string> paths;
  for (int i = 0; i < 81; ++i) paths.push_back(put("p" + std::to_string(i) + ".gif", "GIF89a"));
  const Entries entries = thumbs(paths);
  ASSERT_EQ(entries.size(), 80u);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].first, paths[i]);
}

TEST_F(FileThumbsTest, CacheFileServesAnyKindAndAnEmptyOneIsIgnored) {
  const std::string notes = put("notes.txt", "not a picture");
  const std::string photo = put("photo.jpg", "JPEG bytes");
  put_cache(notes, "cached picture");
  put_cache(photo, "");
  EXPECT_EQ(thumbs({notes, photo}),
            (Entries{{notes, png_url("cached picture")},
                     {photo, testing::reference_data_url("image/jpeg", "JPEG bytes")}}));
}

TEST_F(FileThumbsTest, CacheNameFollowsTheRecipe) {
  // A fixed example, its digest taken with sha256sum.
  EXPECT_EQ(cache_file_name("/home/user/Vesperon/a.jpg", 123), "78b89fd4ea8c3a8571de3bfd.png");
  EXPECT_EQ(cache_file_name("/home/user/Vesperon/a.jpg", 0),
            recipe_cache_name("/home/user/Vesperon/a.jpg", 0));
  // A path that is not UTF-8 is hashed with U+FFFD in place of the stray byte.
  EXPECT_EQ(cache_file_name("/home/u/\xFF.png", 5),
            recipe_cache_name("/home/u/\xEF\xBF\xBD.png", 5));

  std::string text = "x";
  const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  cache_key_hex(text, bytes);
  EXPECT_EQ(text, "x000fa0ff");
}

TEST_F(FileThumbsTest, ChangingTheModificationTimeChangesTheCacheFile) {
  const std::string photo = put("photo.png", "own bytes");
  put_cache(photo, "cached");
  EXPECT_EQ(thumbs({photo}), (Entries{{photo, png_url("cached")}}));

  // Milliseconds are rounded down: the same key until the next whole millisecond.
  set_mtime(photo, kSeconds, 123'999'999);
  EXPECT_EQ(thumbs({photo}), (Entries{{photo, png_url("cached")}}));
  set_mtime(photo, kSeconds, 124'000'000);
  EXPECT_EQ(thumbs({photo}), (Entries{{photo, png_url("own bytes")}}));
}

TEST_F(FileThumbsTest, CacheEntriesComeFirstThenPicturesEachInInputOrder) {
  const std::string a = put("a.png", "A");
  const std::string b = put("b.png", "B");
  const std::string c = put("c.png", "C");
  const std::string d = put("d.png", "D");
  put_cache(b, "cached B");
  put_cache(d, "cached D");
  EXPECT_EQ(thumbs({a, b, c, d, a}), (Entries{{b, png_url("cached B")},
                                              {d, png_url("cached D")},
                                              {a, png_url("A")},
                                              {c, png_url("C")},
                                              {a, png_url("A")}}));
}

// Eighty pictures of the largest size would make one reply of over 260 MB: the reply stops at
// the budget, and what is left comes back with an empty image for the page's next call.
TEST_F(FileThumbsTest, OneReplyKeepsToTheBudgetAndPutsTheRestOff) {
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back(put("big" + std::to_string(i) + ".png", std::string(kLocalThumbLimit, 'p')));
  }
  const std::string small = put("small.gif", "GIF89a");
  paths.push_back(small);
  const std::size_t one = png_url(std::string(kLocalThumbLimit, 'p')).size();

  const Entries first = thumbs(paths);
  ASSERT_EQ(first.size(), paths.size()) << "every path is answered or put off";
  std::size_t sent = 0;
  std::vector<std::string> later;
  for (const auto& [path, image] : first) {
    if (image.empty()) {
      later.push_back(path);
    } else {
      EXPECT_TRUE(later.empty()) << "entries put off come last";
      sent += image.size();
    }
  }
  EXPECT_LE(sent, kThumbReplyBudget);
  EXPECT_GT(sent + one, kThumbReplyBudget) << "no room was left unused for a big picture";
  // The small picture still fitted after the big ones that did not.
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(std::find(later.begin(), later.end(), small), later.end());
  EXPECT_TRUE(std::is_sorted(later.begin(), later.end(), [&](const auto& a, const auto& b) {
    return std::find(paths.begin(), paths.end(), a) < std::find(paths.begin(), paths.end(), b);
  }));

  const Entries second = thumbs(later);
  ASSERT_EQ(second.size(), later.size());
  for (std::size_t i = 0; i < later.size(); ++i) {
    EXPECT_EQ(second[i].first, later[i]);
    EXPECT_EQ(second[i].second.size(), one);
  }
}

// Replies on their way to the page keep their share of one budget: a burst of calls queued
// behind a busy main loop cannot each hold a full budget. The next call waits for room until
// the answer before it has gone out.
TEST_F(FileThumbsTest, RepliesInFlightShareOneBudget) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    paths.push_back(put("big" + std::to_string(i) + ".png", std::string(kLocalThumbLimit, 'p')));
  }
  ThumbBudget& budget = thumb_budget();
  ASSERT_EQ(budget.in_use(), 0u);
  app_.hold_answers = true;  // the answers are still on their way

  const Entries first = thumbs(paths);
  std::size_t sent = 0;
  std::vector<std::string> later;
  for (const auto& [path, image] : first) {
    if (image.empty()) later.push_back(path);
    sent += image.size();
  }
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(budget.in_use(), sent) << "the first reply holds its share until it is answered";

  Entries second;
  std::thread next_call([&] { second = thumbs(later); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (budget.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(budget.waiting(), 1) << "the next call waits for room";
  EXPECT_EQ(budget.in_use(), sent);
  app_.answer_held();  // the first answer has gone out
  next_call.join();

  ASSERT_EQ(second.size(), later.size());
  EXPECT_FALSE(second.front().second.empty()) << "it goes on once there is room";
  EXPECT_LE(budget.peak(), kThumbReplyBudget);
  app_.answer_held();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(FileThumbsTest, BudgetCountsCacheFilesAndPicturesAndTheFirstAlwaysGoes) {
  const std::string a = put("a.png", std::string(30, 'a'));  // 62 bytes as a data URL
  const std::string b = put("b.png", "B");
  const std::string c = put("c.png", "ccc");                 // 26 bytes
  const std::string d = put("d.png", std::string(30, 'd'));
  put_cache(b, std::string(30, 'b'));
  ThumbBudget budget(100);
  auto reply = thumbs_of({a, b, c, d}, *budget.lease());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (Entries{{b, png_url(std::string(30, 'b'))},
                              {c, png_url("ccc")},
                              {a, ""},
                              {d, ""}}));

  // A picture larger than the whole budget still goes when it is the first.
  ThumbBudget small(10);
  auto alone = thumbs_of({a, d}, *small.lease());
  ASSERT_TRUE(alone.ok()) << alone.error();
  EXPECT_EQ(*alone, (Entries{{a, png_url(std::string(30, 'a'))}, {d, ""}}));
}

TEST_F(FileThumbsTest, EntryCarriesThePathAsSent) {
  put("sub/a.png", "A");
  const std::string roundabout = home_.sync_folder().string() + "//sub/./../sub/a.png";
  EXPECT_EQ(thumbs({roundabout}), (Entries{{roundabout, png_url("A")}}));
}

TEST_F(FileThumbsTest, ItemsThatAreNotPicturesInsideTheFolderGiveNoEntry) {
  const fs::path sync = home_.sync_folder();
  write(outside() / "secret.png", "outside bytes");
  fs::create_symlink(outside() / "secret.png", sync / "link.png");
  fs::create_symlink(outside(), sync / "linked folder");
  fs::create_directories(sync / "folder.png");
  ASSERT_EQ(::mkfifo((sync / "pipe.png").c_str(), 0600), 0);
  put("real.png", "inside");
  // A cache file for the outside picture does not let it through either.
  write(thumbs_folder() / recipe_cache_name(fs::canonical(outside() / "secret.png"), kMilliseconds),
        "cached outside");
  set_mtime(outside() / "secret.png", kSeconds, kNanoseconds);

  const struct Row {
    const char* what;
    std::string path;
  } rows[] = {
      {"outside the folder", (outside() / "secret.png").string()},
      {"link inside to a file outside", (sync / "link.png").string()},
      {"through a linked folder", (sync / "linked folder" / "secret.png").string()},
      {"missing", (sync / "missing.png").string()},
      {"folder", (sync / "folder.png").string()},
      {"FIFO", (sync / "pipe.png").string()},
      {"the sync folder itself", sync.string()},
      {"relative path", "real.png"},
      {"empty text", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(thumbs({row.path}), Entries{});
  }
}

// Cache files are read as carefully as pictures: a regular file of at most 2,500,000 bytes,
// never through a link, never a FIFO that would block the command worker.
TEST_F(FileThumbsTest, CacheFileMustBeARegularFileWithinTheBound) {
  const std::string photo = put("photo.png", "own bytes");
  const fs::path cache = cache_path(photo);
  fs::create_directories(thumbs_folder());
  write(outside() / "linked.png", "linked bytes");

  const struct Row {
    const char* what;
    void (*make)(const fs::path& cache, const fs::path& outside);
    std::string image;
  } rows[] = {
      {"largest allowed",
       [](const fs::path& at, const fs::path&) { write(at, std::string(kLocalThumbLimit, 'c')); },
       png_url(std::string(kLocalThumbLimit, 'c'))},
      {"one byte too many",
       [](const fs::path& at, const fs::path&) {
         write(at, std::string(kLocalThumbLimit + 1, 'c'));
       },
       png_url("own bytes")},
      {"link to a file",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out / "linked.png", at); },
       png_url("own bytes")},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       png_url("own bytes")},
      {"FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       png_url("own bytes")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(cache);
    row.make(cache, outside());
    EXPECT_EQ(thumbs({photo}), (Entries{{photo, row.image}}));
  }
}

}  // namespace
}  // namespace vesperon
