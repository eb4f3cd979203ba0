/*
 * Tests the tray's spinner frames, its PNG encoder and the per-process icon folders. Frames are
 * checked pixel by pixel against eight 3x3 dots on a ring. Encoded PNGs are read back through a
 * chunk splitter and zlib inflate written here. The folder tests run under a fixture that points
 * XDG_RUNTIME_DIR at a temporary tree. They use FolderMaker child processes to leave folders from
 * live and ended processes, so the start-up sweep is shown to remove only those whose process is
 * gone.
 */
#include "tray/tray_frames.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/temp_home.h"

namespace vesperon {
namespace {

// Pixels are RGBA rows of four bytes each, alpha last: (11, 4) in a 22-wide frame is byte (4 * 22
// + 11) * 4 + 3 = 399.
std::uint8_t alpha_at(const RgbaImage& frame, std::uint32_t x, std::uint32_t y) {
  return frame.pixels[(std::size_t{y} * frame.width + x) * 4 + 3];
}

// The centre pixel of each dot: on a circle of radius 7 around (11, 11), dot 0 at the top,
// then clockwise in steps of 45 degrees.
struct Point {
  std::uint32_t x, y;
};
constexpr Point kDotCentres[8] = {{11, 4},  {16, 6},  {18, 11}, {16, 16},
                                  {11, 18}, {6, 16},  {4, 11},  {6, 6}};

TEST(SpinnerFramesTest, EachFrameHoldsEightBlackDotsOfNinePixels) {
  const SpinnerFrames frames = render_spinner_frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const RgbaImage& frame = frames[i];
    ASSERT_EQ(frame.width, 22u);
    ASSERT_EQ(frame.height, 22u);
    ASSERT_EQ(frame.pixels.size(), 1936u);

    std::map<int, int> pixels_by_alpha;
    for (std::size_t p = 0; p < frame.pixels.size(); p += 4) {
      // Black dots: colour bytes stay zero everywhere.
      EXPECT_EQ(frame.pixels[p] | frame.pixels[p + 1] | frame.pixels[p + 2], 0);
      // Only non-transparent pixels are counted, so the background must be fully transparent, and
      // any stray or blended pixel adds a key that makes the map differ.
      if (frame.pixels[p + 3] != 0) ++pixels_by_alpha[frame.pixels[p + 3]];
    }
    // Alpha falls by 28 per dot, 255 - 28 * k for k from 0 to 7, and each level covers exactly one
    // unblended 3x3 dot.
    const std::map<int, int> expected = {{255, 9}, {227, 9}, {199, 9}, {171, 9},
                                         {143, 9}, {115, 9}, {87, 9},  {59, 9}};
    EXPECT_EQ(pixels_by_alpha, expected);
  }
}

TEST(SpinnerFramesTest, DotsSitOnTheRingAndFadeAnticlockwiseFromTheOpaqueOne) {
  const SpinnerFrames frames = render_spinner_frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      SCOPED_TRACE("frame " + std::to_string(i) + " dot " + std::to_string(j));
      // (i + 8 - j) % 8 counts how far dot j trails frame i's opaque dot i; the added 8 keeps the
      // unsigned sum from wrapping when j > i. In frame 2, dot 1 gets 227 and dot 3 gets 255 - 28
      // * 7 = 59.
      const std::uint8_t alpha = static_cast<std::uint8_t>(255 - 28 * ((i + 8 - j) % 8));
      const Point c = kDotCentres[j];
      // The 3x3 square around the centre carries the dot's alpha.
      for (std::uint32_t y = c.y - 1; y <= c.y + 1; ++y) {
        for (std::uint32_t x = c.x - 1; x <= c.x + 1; ++x) {
          EXPECT_EQ(alpha_at(frames[i], x, y), alpha) << "at x " << x << " y " << y;
        }
      }
    }
  }
}

TEST(SpinnerFramesTest, FrameZeroHasItsOpaqueDotAtTheTop) {
  const RgbaImage frame = render_spinner_frames()[0];
  std::set<std::uint32_t> rows, columns;
  for (std::uint32_t y = 0; y < 22; ++y) {
    for (std::uint32_t x = 0; x < 22; ++x) {
      if (alpha_at(frame, x, y) == 255) {
        rows.insert(y);
        columns.insert(x);
      }
    }
  }
  // Frame 0's opaque dot is dot 0 at (11, 4), whose 3x3 square spans rows 3 to 5 and columns 10 to
  // 12; no other pixel may be opaque.
  EXPECT_EQ(rows, (std::set<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(columns, (std::set<std::uint32_t>{10, 11, 12}));
}

// --- PNG ---------------------------------------------------------------------------------

std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

struct Chunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// Splits a PNG into its chunks, checking the signature and every chunk's CRC on the way.
std::vector<Chunk> read_png_chunks(const std::vector<std::uint8_t>& png) {
  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_GE(png.size(), signature.size());
  // EXPECT does not leave the function, so this return keeps the signature comparison from reading
  // past a too-short input.
  if (png.size() < signature.size()) return {};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
  std::vector<Chunk> chunks;
  std::size_t at = signature.size();
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes beyond the
  // data. The loop stops once less than an empty chunk remains.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = be32(png, at);
    if (at + 12 + length > png.size()) {
      ADD_FAILURE() << "chunk runs past the end";
      return chunks;
    }
    Chunk chunk;
    chunk.type.assign(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
    chunk.data.assign(png.begin() + static_cast<long>(at) + 8,
                      png.begin() + static_cast<long>(at + 8 + length));
    // The CRC covers type and data but not the length; crc32(0, Z_NULL, 0) supplies zlib's
    // starting value.
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), png.data() + at + 4, 4 + length);
    EXPECT_EQ(be32(png, at + 8 + length), static_cast<std::uint32_t>(crc)) << chunk.type;
    at += 12 + length;
    chunks.push_back(std::move(chunk));
  }
  EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
  return chunks;
}

// The image as a PNG reader would see it: header fields and the unfiltered pixels.
RgbaImage decode_png(const std::vector<std::uint8_t>& png) {
  const auto chunks = read_png_chunks(png);
  RgbaImage image;
  if (chunks.empty()) return image;
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  const auto& header = chunks.front().data;
  // IHDR packs width, height, bit depth, colour type, compression, filter and interlace into 13
  // bytes; 8-bit RGBA with 0 in the last three is expected.
  EXPECT_EQ(header.size(), 13u);
  if (header.size() != 13) return image;
  image.width = be32(header, 0);
  image.height = be32(header, 4);
  EXPECT_EQ(header[8], 8) << "bit depth";
  EXPECT_EQ(header[9], 6) << "colour type RGBA";
  EXPECT_EQ(header[10], 0);
  EXPECT_EQ(header[11], 0);
  EXPECT_EQ(header[12], 0) << "interlace";

  std::vector<std::uint8_t> packed;
  for (const Chunk& chunk : chunks) {
    if (chunk.type == "IDAT") packed.insert(packed.end(), chunk.data.begin(), chunk.data.end());
  }
  const std::size_t row = std::size_t{image.width} * 4;
  // Each row is a filter byte and then width * 4 pixel bytes: a 3x2 image inflates to 2 * (12 + 1)
  // = 26 bytes.
  std::vector<std::uint8_t> raw((row + 1) * image.height);
  uLongf raw_size = raw.size();
  EXPECT_EQ(::uncompress(raw.data(), &raw_size, packed.data(), packed.size()), Z_OK);
  EXPECT_EQ(raw_size, raw.size());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Filter type 0 stores the row unchanged, so the bytes after it are the pixels themselves.
    EXPECT_EQ(raw[y * (row + 1)], 0) << "filter type of row " << y;
    image.pixels.insert(image.pixels.end(), raw.begin() + static_cast<long>(y * (row + 1) + 1),
                        raw.begin() + static_cast<long>((y + 1) * (row + 1)));
  }
  return image;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PngTest, EncodedImageReadsBackWithItsSizeAndPixels) {
  RgbaImage image{3, 2, {}};
  // 3 * 2 * 4 = 24 bytes valued 1, 11, ..., 231, all distinct and within a byte, so a shifted or
  // reordered byte shows.
  for (std::uint8_t b = 0; b < 24; ++b) image.pixels.push_back(static_cast<std::uint8_t>(b * 10 + 1));
  auto png = encode_png(image);
  ASSERT_TRUE(png.ok()) << png.error();
  const RgbaImage back = decode_png(*png);
  EXPECT_EQ(back.width, 3u);
  EXPECT_EQ(back.height, 2u);
  EXPECT_EQ(back.pixels, image.pixels);
}

TEST(PngTest, ImageWhosePixelsDoNotMatchItsSizeIsRefused) {
  // An empty image is refused, and so are 15 and 17 bytes for a 2x2 image that needs exactly 16.
  EXPECT_FALSE(encode_png(RgbaImage{0, 0, {}}).ok());
  EXPECT_FALSE(encode_png(RgbaImage{2, 2, std::vector<std::uint8_t>(15)}).ok());
  EXPECT_FALSE(encode_png(RgbaImage{2, 2, std::vector<std::uint8_t>(17)}).ok());
}

// XDG_RUNTIME_DIR points into a temporary tree for the test, and back afterwards.
class TrayIconFilesTest : public ::testing::Test {
 protected:
  // The old value is saved so the destructor can restore it, or unset the variable if there was
  // none. home_ is declared before saved_runtime_, so its root exists when this body runs.
  TrayIconFilesTest() {
    if (const char* value = ::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = value;
    ::setenv("XDG_RUNTIME_DIR", home_.root().c_str(), 1);
  }
  ~TrayIconFilesTest() override {
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  testing::TempHome home_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(TrayIconFilesTest, FramesAndIdlePictureAreWrittenOnceIntoAPrivateFolder) {
  auto folder = make_tray_icon_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder->parent_path(), home_.root());
  // The name tells which process made it.
  EXPECT_EQ(folder->filename().string().rfind("vesperon-tray-" + std::to_string(::getpid()) + "-", 0),
            0u);
  struct stat info {};
  // lstat does not follow links, so a symlink in the folder's place fails the S_ISDIR check; the
  // mode must grant access to the owner only.
  ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const SpinnerFrames frames = render_spinner_frames();
  RgbaImage idle{2, 1, {1, 2, 3, 255, 4, 5, 6, 128}};
  auto files = write_tray_icons(*folder, frames, idle);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files->folder, *folder);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(files->frame_names[i], "vesperon-busy-" + std::to_string(i));
    const RgbaImage back = decode_png(read_file(*folder / (files->frame_names[i] + ".png")));
    EXPECT_EQ(back.width, 22u);
    EXPECT_EQ(back.pixels, frames[i].pixels);
  }
  ASSERT_TRUE(files->idle_name.has_value());
  EXPECT_EQ(decode_png(read_file(*folder / (*files->idle_name + ".png"))).pixels, idle.pixels);
  // Nothing else is left behind (no temporary files).
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(*folder)) ++count;
  // The count is the frame files plus the idle picture, so a temporary file left behind by the
  // writer would raise it.
  EXPECT_EQ(count, 9u);

  remove_tray_icon_folder(*folder);
  EXPECT_FALSE(std::filesystem::exists(*folder));
}

TEST_F(TrayIconFilesTest, RelativeRuntimeFolderIsNotTrusted) {
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  auto folder = make_tray_icon_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_TRUE(folder->is_absolute());
  // A relative XDG_RUNTIME_DIR is ignored and the folder falls back to the system temporary
  // directory.
  EXPECT_EQ(folder->parent_path(), std::filesystem::temp_directory_path());
  remove_tray_icon_folder(*folder);
}

TEST_F(TrayIconFilesTest, EachStartGetsAFolderOfItsOwn) {
  auto first = make_tray_icon_folder();
  auto second = make_tray_icon_folder();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
}

TEST_F(TrayIconFilesTest, WritingIntoAMissingFolderFailsWithASentence) {
  auto files = write_tray_icons(home_.root() / "gone", render_spinner_frames(), std::nullopt);
  ASSERT_FALSE(files.ok());
  EXPECT_NE(files.error().find("No such file or directory"), std::string::npos) << files.error();
}

// A child process that makes its picture folder (with a picture in it) and then runs until
// let go.
class FolderMaker {
 public:
  // The child sends its folder path back through made, ended by a newline, then blocks reading
  // release until the parent closes that pipe's write end and the read sees end of file.
  FolderMaker() {
    int made[2];
    int release[2];
    if (::pipe(made) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    // Each side closes the ends it does not use; without the child dropping release's write end,
    // the parent's close would never produce end of file.
    if (pid_ == 0) {
      ::close(made[0]);
      ::close(release[1]);
      auto folder = make_tray_icon_folder();
      // A failed folder still sends the newline, giving the parent an empty path that the tests
      // assert against.
      std::string name = folder.ok() ? folder->string() : std::string();
      if (folder.ok()) std::ofstream(*folder / "vesperon-busy-0.png") << "png";
      name += '\n';
      (void)!::write(made[1], name.data(), name.size());
      // The child ends with _exit, so exit handlers and static destructors inherited through fork
      // do not run in it.
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(made[1]);
    ::close(release[0]);
    release_ = release[1];
    char c;
    std::string name;
    while (::read(made[0], &c, 1) == 1 && c != '\n') name += c;
    ::close(made[0]);
    folder_ = name;
  }
  ~FolderMaker() { end(); }
  const std::filesystem::path& folder() const { return folder_; }
  // Closing release must come before waitpid, or the parent would wait on a child still blocked in
  // read. Afterwards the child has exited while its folder stays on disk.
  void end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::filesystem::path folder_;
};

bool present(const std::filesystem::path& path) {
  // symlink_status looks at a link itself, not its target, so a dangling link still counts; the
  // error_code overload keeps a missing path from throwing.
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// What a crash, a kill or a lost display leaves is removed at the next start; what a process
// that still runs uses stays, and so does everything that is not plainly one of ours.
TEST_F(TrayIconFilesTest, LeftoversOfGoneProcessesAreRemovedAtStart) {
  namespace fs = std::filesystem;
  const fs::path base = home_.root();
  FolderMaker gone;
  ASSERT_FALSE(gone.folder().empty());
  gone.end();
  FolderMaker running;
  ASSERT_FALSE(running.folder().empty());
  auto own = make_tray_icon_folder();
  ASSERT_TRUE(own.ok()) << own.error();

  // The same id under a later process: named with this process's id and another start time.
  const std::string own_name = own->filename().string();
  // Names read vesperon-tray-<pid>-<start>-<six random>. For vesperon-tray-4242-9000-Xy9aBc,
  // start_at points at 9000 and reused becomes vesperon-tray-4242-9001-abcdef: a live id with a
  // start that does not match.
  const std::size_t start_at = own_name.find('-', std::string("vesperon-tray-").size()) + 1;
  const std::size_t start_end = own_name.find('-', start_at);
  const std::uint64_t start = std::stoull(own_name.substr(start_at, start_end - start_at));
  const fs::path reused =
      base / (own_name.substr(0, start_at) + std::to_string(start + 1) + "-abcdef");
  fs::create_directory(reused);
  std::ofstream(reused / "vesperon-idle.png") << "png";

  // Named as a gone process's folder, but not a folder of ours: a link (to a folder with a file
  // that must stay), a plain file, and names that tell no process.
  const std::string gone_name = gone.folder().filename().string();
  // Dropping the six random characters leaves the gone process's prefix, so each entry below
  // differs from a real leftover only in what it is or in its last part.
  const std::string gone_prefix = gone_name.substr(0, gone_name.size() - 6);
  const fs::path target = base / "elsewhere";
  fs::create_directory(target);
  std::ofstream(target / "keep.txt") << "keep";
  const fs::path link = base / (gone_prefix + "link00");
  fs::create_directory_symlink(target, link);
  const fs::path file = base / (gone_prefix + "file00");
  std::ofstream(file) << "x";
  const fs::path older_style = base / "vesperon-tray-Ab12Cd";
  fs::create_directory(older_style);
  const fs::path short_random = base / (gone_prefix + "abc");
  fs::create_directory(short_random);
  // Six characters in the random part's place that mkdtemp never makes (it takes ASCII letters
  // and digits only): somebody else's folder.
  std::vector<fs::path> not_random;
  for (const char* tail : {"a b.c!", "ab-c_d", "......", "abcd\xC3\xA9", "abc\nde"}) {
    not_random.push_back(base / (gone_prefix + tail));
    fs::create_directory(not_random.back());
  }
  // Another user's folder under a gone process's name; only root can make one.
  std::optional<fs::path> others;
  // Giving the folder to another user needs root, so this case exists only when running as root.
  if (::geteuid() == 0) {
    others = base / (gone_prefix + "other0");
    fs::create_directory(*others);
    ASSERT_EQ(::chown(others->c_str(), 65534, 65534), 0);
  }

  remove_stale_tray_icon_folders();
  EXPECT_FALSE(present(gone.folder())) << "the folder of a process that ended";
  EXPECT_FALSE(present(reused)) << "the folder of an id now used by another process";
  EXPECT_TRUE(fs::exists(running.folder() / "vesperon-busy-0.png")) << "another running one's";
  EXPECT_TRUE(present(*own)) << "this process's own";
  EXPECT_TRUE(present(link));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_TRUE(present(file));
  EXPECT_TRUE(present(older_style));
  EXPECT_TRUE(present(short_random));
  for (const fs::path& folder : not_random) EXPECT_TRUE(present(folder)) << folder;
  if (others) {
    EXPECT_TRUE(present(*others)) << "another user's";
  }

  // Once that process has ended too, its folder goes at the next start.
  running.end();
  // With the running child ended, the second sweep treats its folder as left over and still keeps
  // this process's own.
  remove_stale_tray_icon_folders();
  EXPECT_FALSE(present(running.folder()));
  EXPECT_TRUE(present(*own));
  remove_tray_icon_folder(*own);
}

}  // namespace
}  // namespace vesperon
