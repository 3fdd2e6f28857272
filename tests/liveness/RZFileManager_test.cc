// The file toolbox on a real file system under the test's data root.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "liveness/RZFileManager.h"
#include "platform/atomic_file_internal.h"
#include "platform/image/image.h"
#include "platform/keyed_archive.h"
#include "platform/paths.h"
#include "testsupport/ffprobe.h"
#include "testsupport/temp_dir.h"

namespace mvs {
namespace {
namespace fs = std::filesystem;
using FM = RZFileManager;

// Works on real files: base_ is a folder of its own below the caches folder, and at() turns a
// relative name into a path inside it. The FM calls are all static, so the file system is the
// state that tests share, which is why the folder is emptied before and after each one.
class FileManager : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = FM::cachesDir() + "/fm-test";
    // A run that broke off before TearDown may have left files here, and checks such as "nothing
    // there yet" depend on an empty start. Removing a path that does not exist is no error.
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string at(const std::string& rel) const { return base_ + "/" + rel; }
  std::string base_;
};

TEST_F(FileManager, FoldersLieUnderTheDataRoot) {
  std::string root = platform::dataRoot();
  EXPECT_EQ(FM::homeDir(), root);
  EXPECT_EQ(FM::tmpDir(), FM::cachesDir() + "/liveness/tmp");
  EXPECT_EQ(FM::preferencesDir(), FM::libraryDir() + "/Preferences");
  for (const auto& d : {FM::documentsDir(), FM::libraryDir(), FM::cachesDir(), FM::tmpDir()}) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The added slash keeps a sibling folder whose name merely begins like the root from
    // passing.
    EXPECT_EQ(d.rfind(root + "/", 0), 0u) << d;
    EXPECT_TRUE(FM::isDirectoryAtPath(d)) << d;
  }
}

TEST_F(FileManager, CreatingHonoursOverwriteAndWritingNeedsAFile) {
  std::string f = at("a/b/file.txt");
  EXPECT_FALSE(FM::writeFileAtPath(f, std::string("x")));  // nothing there yet
  EXPECT_FALSE(FM::isExistsAtPath(f));
  ASSERT_TRUE(FM::createFileAtPathContent(f, std::string("first")));  // parents made too
  EXPECT_EQ(test::readFile(f), "first");
  // With overwrite off, an existing file counts as success, so true does not mean that the given
  // content was written. The read below is what shows the old text survived.
  EXPECT_TRUE(FM::createFileAtPathOverwrite(f, false));  // yes, and untouched
  EXPECT_TRUE(FM::createFileAtPathContentOverwrite(f, std::string("other"), false));
  EXPECT_EQ(test::readFile(f), "first");
  EXPECT_TRUE(FM::createFileAtPath(f));  // overwrite is the default: emptied
  EXPECT_EQ(test::readFile(f), "");
  EXPECT_TRUE(FM::writeFileAtPath(f, "via text"));
  EXPECT_EQ(test::readFile(f), "via text");
  // A folder in the way is not emptied to make room for a file.
  EXPECT_FALSE(FM::createFileAtPath(at("a/b")));
  EXPECT_EQ(test::readFile(f), "via text");
}

// A write that fails (a full disk: the file step that puts the new content in place fails) is
// answered false and leaves the content the file had.
TEST_F(FileManager, CreatingOverAFileThatCannotBeWrittenKeepsItsContent) {
  std::string f = at("kept.txt");
  ASSERT_TRUE(FM::createFileAtPathContent(f, std::string("first")));
  // The hook's answer is the error for that step, and 0 lets it go ahead. Only the rename onto f
  // fails, so the new content is refused at the moment it would replace the old.
  platform::setFileStepHookForTesting([&](platform::FileStep step, const std::string& path) {
    return step == platform::FileStep::Rename && path == f ? ENOSPC : 0;
  });
  Error error;
  EXPECT_FALSE(FM::createFileAtPathContent(f, std::string("second"), &error));
  EXPECT_FALSE(FM::writeFileAtPath(f, std::string("third")));
  // The hook holds f by reference and must be gone before f is. The checks above are EXPECT, not
  // ASSERT, so a failure there still reaches this line.
  platform::setFileStepHookForTesting({});
  EXPECT_NE(error.code, 0);
  EXPECT_EQ(test::readFile(f), "first");
}

TEST_F(FileManager, EachKindOfContentWritesItself) {
  std::string f = at("c.bin");
  ASSERT_TRUE(FM::createFileAtPath(f));
  ASSERT_TRUE(FM::writeFileAtPath(f, Bytes{0, 1, 255}));
  // The length is given because the content starts with a zero byte, at which a plain C string
  // would already end.
  EXPECT_EQ(test::readFile(f), std::string("\0\1\xff", 3));
  nlohmann::json dict = {{"name", "张三"}, {"list", {1, 2}}};
  ASSERT_TRUE(FM::writeFileAtPath(f, dict));
  EXPECT_EQ(nlohmann::json::parse(test::readFile(f)), dict);
  // A bare number takes another route than the object above: it is stored as a keyed archive, not
  // as JSON text, so it is read back with unarchive.
  ASSERT_TRUE(FM::writeFileAtPath(f, nlohmann::json(42)));
  std::string archived = test::readFile(f);
  EXPECT_EQ(platform::KeyedArchive::unarchive(Bytes(archived.begin(), archived.end())), nlohmann::json(42));
  ASSERT_TRUE(FM::writeFileAtPath(f, platform::Image::filled(3, 2, 10, 20, 30)));
  auto img = platform::Image::readFile(f);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 3);
  // The pixel is packed as red, green, blue, alpha: 10, 20, 30 are 0x0a, 0x14, 0x1e, and alpha is
  // full. Exact equality needs an image format that loses nothing.
  EXPECT_EQ(img->pixel(1, 1), 0x0a141eFFu);
}

TEST_F(FileManager, UsageErrorsAreThrownWithTheirNameAndReason) {
  std::string f = at("u.txt");
  ASSERT_TRUE(FM::createFileAtPath(f));
  // Runs fn and compares both texts of the exception. A call that returns normally is recorded as
  // a failure, and an exception of another type is not caught here but ends the test as failed.
  auto expectThrow = [](auto fn, const std::string& name, const std::string& reason) {
    try {
      fn();
      ADD_FAILURE() << "no exception for " << reason;
    } catch (const RZFileManagerUsageError& e) {
      EXPECT_EQ(e.name(), name);
      EXPECT_EQ(e.reason(), reason);
    }
  };
  expectThrow([&] { FM::writeFileAtPath(f, std::any()); }, "非法的文件内容", "文件内容不能为nil");
  expectThrow([&] { FM::writeFileAtPath(f, 3.5); }, "非法的文件内容", "文件类型double异常，无法被处理。");
  std::string missing = at("missing");
  expectThrow([&] { FM::copyItemAtPath(missing, at("x")); }, "非法的源文件路径",
              "源文件路径" + missing + "不存在，请检查源文件路径");
  expectThrow([&] { FM::moveItemAtPath(missing, at("x"), true); }, "非法的源文件路径",
              "源文件路径" + missing + "不存在，请检查源文件路径");
  // Still empty as created: both refused writes threw before touching the file.
  EXPECT_EQ(test::readFile(f), "");
}

TEST_F(FileManager, CopyAndMoveNeverDestroyWithoutOverwrite) {
  std::string src = at("src.txt"), dst = at("deep/dst.txt");
  ASSERT_TRUE(test::writeFile(src, "source"));
  ASSERT_TRUE(FM::copyItemAtPath(src, dst));
  EXPECT_EQ(test::readFile(dst), "source");
  // Source and target now differ, so a copy or move that overwrote without leave would show in the
  // reads below.
  ASSERT_TRUE(test::writeFile(dst, "target"));
  Error err;
  EXPECT_FALSE(FM::copyItemAtPath(src, dst, &err));
  EXPECT_FALSE(FM::isNotError(&err));
  EXPECT_FALSE(FM::moveItemAtPath(src, dst));
  EXPECT_EQ(test::readFile(src), "source");
  EXPECT_EQ(test::readFile(dst), "target");
  EXPECT_TRUE(FM::moveItemAtPath(src, dst, true));
  EXPECT_FALSE(FM::isExistsAtPath(src));
  EXPECT_EQ(test::readFile(dst), "source");
  // A folder moves with what is in it.
  ASSERT_TRUE(FM::createFileAtPathContent(at("dir/in/f"), std::string("z")));
  EXPECT_TRUE(FM::moveItemAtPath(at("dir"), at("moved/dir")));
  EXPECT_EQ(test::readFile(at("moved/dir/in/f")), "z");
  EXPECT_TRUE(FM::isNotError(nullptr));
}

TEST_F(FileManager, ClearingNeverFollowsALinkOut) {
  test::TempDir outside("fm-outside");  // stands for the system's shared temporary folder
  ASSERT_TRUE(test::writeFile(outside.file("keep.txt"), "keep"));
  std::string tmp = FM::tmpDir();
  ASSERT_TRUE(FM::createFileAtPathContent(tmp + "/video.mp4", std::string("v")));
  ASSERT_TRUE(FM::createDirectoryAtPath(tmp + "/sub/deeper"));
  fs::create_directory_symlink(outside.path(), tmp + "/link");
  EXPECT_TRUE(FM::clearTmpDirectory());
  // Empty even with the deep listing, so the link itself was removed along with the file and the
  // nested folders, while the file behind it stays.
  EXPECT_EQ(FM::listFilesInTmpDirectoryByDeep(true), std::vector<std::string>{});
  EXPECT_EQ(test::readFile(outside.file("keep.txt")), "keep");
  EXPECT_TRUE(FM::clearTmpDirectory());  // empty: yes

  // The folder itself swapped for a link is refused, and its target spared.
  fs::remove_all(tmp);
  fs::create_directory_symlink(outside.path(), tmp);
  EXPECT_FALSE(FM::clearTmpDirectory());
  EXPECT_EQ(test::readFile(outside.file("keep.txt")), "keep");
  // Takes away the link, not its target, so that no later use of the temporary folder works
  // through it on the outside one.
  fs::remove(tmp);
  // Removing a link removes the link only.
  fs::create_directory_symlink(outside.path(), at("l"));
  EXPECT_TRUE(FM::removeItemAtPath(at("l")));
  EXPECT_EQ(test::readFile(outside.file("keep.txt")), "keep");
  EXPECT_FALSE(FM::removeItemAtPath(at("l")));
}

TEST_F(FileManager, ListingTestsAndSizesAgreeWithFind) {
  ASSERT_TRUE(FM::createFileAtPathContent(at("t/a.txt"), std::string(1500, 'a')));
  ASSERT_TRUE(FM::createFileAtPathContent(at("t/d/b.txt"), std::string(20, 'b')));
  ASSERT_TRUE(FM::createFileAtPath(at("t/empty")));
  ASSERT_TRUE(FM::createDirectoryAtPath(at("t/e")));
  EXPECT_EQ(FM::listFilesInDirectoryAtPath(at("t"), false), (std::vector<std::string>{"a.txt", "d", "e", "empty"}));
  // The deep listing gives paths relative to the listed folder, with a folder named before its
  // contents.
  EXPECT_EQ(FM::listFilesInDirectoryAtPath(at("t"), true),
            (std::vector<std::string>{"a.txt", "d", "d/b.txt", "e", "empty"}));
  // A folder that does not exist gives no list at all, which is distinct from the empty list of an
  // empty folder.
  EXPECT_FALSE(FM::listFilesInDirectoryAtPath(at("nope"), true));

  struct Case {
    std::string rel;
    bool exists, dir, file, empty;
  };
  // Empty means no bytes for a file and no entries for a folder. A path that does not exist is not
  // empty, so all its answers are false.
  for (const Case& c : {Case{"t", true, true, false, false}, Case{"t/e", true, true, false, true},
                        Case{"t/empty", true, false, true, true}, Case{"t/a.txt", true, false, true, false},
                        Case{"t/none", false, false, false, false}}) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(FM::isExistsAtPath(at(c.rel)), c.exists);
    EXPECT_EQ(FM::isDirectoryAtPath(at(c.rel)), c.dir);
    EXPECT_EQ(FM::isFileAtPath(at(c.rel)), c.file);
    EXPECT_EQ(FM::isEmptyItemAtPath(at(c.rel)), c.empty);
    EXPECT_EQ(FM::isReadableItemAtPath(at(c.rel)), c.exists);
  }
  Error err;
  EXPECT_FALSE(FM::isFileAtPath(at("t/none"), &err));
  EXPECT_EQ(err.code, ENOENT);

  EXPECT_EQ(FM::sizeOfFileAtPath(at("t/a.txt")), 1500u);
  // Each size call answers for its own kind only: a folder has no file size, and a file no
  // directory size.
  EXPECT_FALSE(FM::sizeOfFileAtPath(at("t")));
  EXPECT_FALSE(FM::sizeOfDirectoryAtPath(at("t/a.txt")));
  uint64_t byFind = 0;
  // The expected sum includes what the file system reports for the folders d and e themselves, not
  // just the 1520 bytes of file content. Depth 1 leaves out t itself.
  std::string sizes = test::run("find " + at("t") + " -mindepth 1 -printf '%s\\n'");
  // Adds up one number per line: p is the start of a line and e its newline, and the loop ends
  // when no newline is left.
  for (size_t p = 0, e; (e = sizes.find('\n', p)) != std::string::npos; p = e + 1) byFind += std::stoull(sizes.substr(p, e - p));
  EXPECT_EQ(FM::sizeOfDirectoryAtPath(at("t")), byFind);
  EXPECT_EQ(FM::sizeFormattedOfFileAtPath(at("t/a.txt")), "2 KB");
  EXPECT_FALSE(FM::sizeFormattedOfFileAtPath(at("t/none")));
  auto attrs = FM::attributesOfItemAtPath(at("t/a.txt"));
  ASSERT_TRUE(attrs);
  EXPECT_EQ((*attrs)["type"], "regular");
  // Octal: the owner may read and write, nobody else has access.
  EXPECT_EQ((*attrs)["permissions"], 0600);
  EXPECT_EQ(FM::attributeOfItemAtPath(at("t/d"), "type"), nlohmann::json("directory"));
  auto modified = FM::modificationDateOfItemAtPath(at("t/a.txt"));
  auto created = FM::creationDateOfItemAtPath(at("t/a.txt"));
  ASSERT_TRUE(modified && created);
  // Creation may lie up to a second after modification, so small differences between the two time
  // stamps do not fail the test.
  EXPECT_LE(*created, *modified + std::chrono::seconds(1));
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *modified), std::chrono::minutes(5));
}

TEST(FileManagerText, PathPiecesAndFormattedSizes) {
  struct Path {
    std::string path, name, stem, dir, suffix;
  };
  // Only the last dot splits off a suffix, so archive.tar.gz keeps archive.tar as its stem. A
  // trailing slash is ignored, and a path without a slash has an empty directory.
  for (const Path& p : {Path{"/a/b/video.mp4", "video.mp4", "video", "/a/b", "mp4"},
                        Path{"/a/b/archive.tar.gz", "archive.tar.gz", "archive.tar", "/a/b", "gz"},
                        Path{"/a/b/", "b", "b", "/a", ""}, Path{"noext", "noext", "noext", "", ""}}) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(FM::fileNameAtPath(p.path, true), p.name);
    EXPECT_EQ(FM::fileNameAtPath(p.path, false), p.stem);
    EXPECT_EQ(FM::directoryAtPath(p.path), p.dir);
    EXPECT_EQ(FM::suffixAtPath(p.path), p.suffix);
  }
  struct Size {
    uint64_t bytes;
    const char* text;
  };
  // Units step by 1000 and KB are rounded to whole numbers: 1499 gives 1 KB, while 999'500 would
  // round to 1000 KB and so moves up to 1 MB. MB show one decimal here and GB two, with a zero
  // fraction dropped.
  for (const Size& s : {Size{0, "Zero KB"}, Size{1, "1 byte"}, Size{999, "999 bytes"}, Size{1000, "1 KB"},
                        Size{1499, "1 KB"}, Size{999'499, "999 KB"}, Size{999'500, "1 MB"},
                        Size{1'500'000, "1.5 MB"}, Size{2'250'000'000, "2.25 GB"}}) {
    EXPECT_EQ(FM::sizeFormatted(s.bytes), s.text) << s.bytes;
  }
}

}  // namespace
}  // namespace mvs
