/*
 * Tests the cache with made-up identities and times, so nothing depends on the real clock or disk,
 * and then tests StatFile on real files in a temporary directory. The helpers build a snapshot, an
 * identity, a payload and a key with defaults that give a clean hit: the file changed ten seconds
 * before it was read, well outside both racy margins. Each test then varies one thing from that
 * starting point.
 */
#include "pkg/picture_cache/picture_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace picture_cache {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// A file last changed long before it was read.
constexpr int64_t kChanged = 1'700'000'000 * kSecond + 123'456'789;
constexpr int64_t kRead = kChanged + 10 * kSecond;

// The snapshot of a regular file; it serves both as the stat before a read (Store) and as the
// later stat (Find).
Snapshot Seen(FileIdentity id, int64_t taken = kRead) { return {true, id, taken}; }

FileIdentity File(int64_t size = 100) { return {1, 2, size, kChanged, kChanged}; }

std::shared_ptr<const Payload> Bytes(std::string bytes) {
  return std::make_shared<const Payload>(Payload{Payload::Kind::kPicture, std::move(bytes), 1, 1});
}

Key K(std::string path, int w = 30, int h = 30, Encoding e = Encoding::kKitty) {
  return {std::move(path), w, h, e};
}

// Each case changes one field by the smallest step, so a field left out of the comparison would
// show up as a hit under that case's name.
TEST(PictureCacheTest, HitOnlyWhileEveryFieldOfTheIdentityIsTheSame) {
  struct Case {
    const char* what;
    void (*change)(FileIdentity&);
  };
  const Case cases[] = {
      {"device", [](FileIdentity& f) { f.dev++; }},
      {"inode", [](FileIdentity& f) { f.ino++; }},
      {"size", [](FileIdentity& f) { f.size++; }},
      {"mtime", [](FileIdentity& f) { f.mtime_ns += 1; }},
      {"ctime", [](FileIdentity& f) { f.ctime_ns += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache;
    cache.Store(K("a.png"), Seen(File()), Bytes("payload"));
    // The later stat time does not matter to the lookup: only the identity and the time of the
    // original read are compared.
    const auto hit = cache.Find(K("a.png"), Seen(File(), kRead + kSecond));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes, "payload");
    FileIdentity changed = File();
    c.change(changed);
    EXPECT_FALSE(cache.Find(K("a.png"), Seen(changed, kRead + kSecond)));
  }
}

TEST(PictureCacheTest, GoneOrNonRegularFilesNeverHit) {
  Cache cache;
  cache.Store(K("a.png"), Seen(File()), Bytes("payload"));
  Snapshot gone;  // stat failed or found no regular file
  gone.taken_ns = kRead + kSecond;
  EXPECT_FALSE(cache.Find(K("a.png"), gone));
  // What was read from something other than a regular file is not kept.
  Snapshot dir = gone;
  cache.Store(K("b.png"), dir, Bytes("error line"));
  // Only a.png is left: the failed lookup did not remove it, and b.png was never stored.
  EXPECT_EQ(cache.Entries(), 1u);
}

// Checks IsRacy directly and then through the cache, where a racy read must miss even though the
// identity is unchanged.
TEST(PictureCacheTest, ChangesTooCloseToTheReadAreReadAgain) {
  struct Case {
    const char* what;
    int64_t mtime, ctime, read;
    bool racy;
  };
  const int64_t fine = kChanged;                 // stamps with a fraction of a second
  // Both stamps fall on whole seconds, which raises the margin from 100 ms to 2 s: a read one
  // second later is still racy, one three seconds later is not.
  const int64_t coarse = 1'700'000'000 * kSecond;  // whole seconds only
  const Case cases[] = {
      {"long before", fine, fine, fine + kSecond, false},
      {"just past the margin", fine, fine, fine + kRacyMarginNs + 1, false},
      {"within the margin", fine, fine, fine + kRacyMarginNs - 1, true},
      {"same moment", fine, fine, fine, true},
      {"after the read (clock step)", fine + kSecond, fine + kSecond, fine, true},
      {"only the change time is recent", fine - kSecond, fine, fine + 1000, true},
      {"coarse stamps, one second", coarse, coarse, coarse + kSecond, true},
      {"coarse stamps, three seconds", coarse, coarse, coarse + 3 * kSecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileIdentity id{1, 2, 100, c.mtime, c.ctime};
    EXPECT_EQ(IsRacy(id, c.read), c.racy);
    Cache cache;
    cache.Store(K("a.png"), Seen(id, c.read), Bytes("payload"));
    // The lookup comes ten seconds after the read and a racy entry still misses, because the
    // verdict rests on when the file was read, not on when it is looked up.
    EXPECT_EQ(cache.Find(K("a.png"), Seen(id, c.read + 10 * kSecond)) == nullptr, c.racy);
    // Reading it again later makes it trusted.
    cache.Store(K("a.png"), Seen(id, c.read + 10 * kSecond), Bytes("again"));
    const auto hit = cache.Find(K("a.png"), Seen(id, c.read + 20 * kSecond));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes, "again");
    // The second Store replaced the first entry instead of adding another.
    EXPECT_EQ(cache.Entries(), 1u);
  }
}

TEST(PictureCacheTest, SizesAndEncodingsOfOneFileAreSeparateEntries) {
  Cache cache;
  // The keys differ from the first in width, height, encoding or path, and each payload spells out
  // its own key, so a mix-up would return the wrong text.
  const Key keys[] = {K("a.png", 30, 30), K("a.png", 0, 40), K("a.png", 30, 0),
                      K("a.png", 30, 30, Encoding::kSixel), K("b.png", 30, 30)};
  for (const Key& k : keys) {
    cache.Store(k, Seen(File()), Bytes(k.path + std::to_string(k.width) + "x" + std::to_string(k.height) +
                                       (k.encoding == Encoding::kSixel ? "s" : "k")));
  }
  EXPECT_EQ(cache.Entries(), 5u);
  for (const Key& k : keys) {
    const auto hit = cache.Find(k, Seen(File()));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->bytes, k.path + std::to_string(k.width) + "x" + std::to_string(k.height) +
                              (k.encoding == Encoding::kSixel ? "s" : "k"));
  }
}

TEST(PictureCacheTest, LeastRecentlyUsedEntriesGoPastTheCapacity) {
  const std::string kb(1000, 'x');
  // Measures the cost of one entry, so the test need not repeat the overhead constant. Here it is
  // 160 + 1 + 1000 = 1161 bytes.
  Cache probe;
  probe.Store(K("a"), Seen(File()), Bytes(kb));
  const size_t one = probe.Bytes();
  ASSERT_GT(one, kb.size());

  // Room for exactly three entries: reaching the capacity evicts nothing, only passing it does.
  Cache cache(3 * one);
  cache.Store(K("a"), Seen(File()), Bytes(kb));
  cache.Store(K("b"), Seen(File()), Bytes(kb));
  cache.Store(K("c"), Seen(File()), Bytes(kb));
  EXPECT_EQ(cache.Bytes(), 3 * one);
  ASSERT_TRUE(cache.Find(K("a"), Seen(File())));  // b is now the oldest
  cache.Store(K("d"), Seen(File()), Bytes(kb));
  EXPECT_EQ(cache.Entries(), 3u);
  EXPECT_FALSE(cache.Find(K("b"), Seen(File())));
  EXPECT_TRUE(cache.Find(K("a"), Seen(File())));
  EXPECT_TRUE(cache.Find(K("c"), Seen(File())));
  EXPECT_TRUE(cache.Find(K("d"), Seen(File())));

  // Replacing an entry counts its new size only.
  cache.Store(K("a"), Seen(File()), Bytes(""));
  // The key and overhead still count, so only the 1000 payload bytes go: 3483 - 1000 = 2483.
  EXPECT_EQ(cache.Bytes(), 3 * one - kb.size());
  // A payload larger than the whole capacity is not kept and evicts nothing.
  cache.Store(K("e"), Seen(File()), Bytes(std::string(4 * one, 'y')));
  EXPECT_EQ(cache.Entries(), 3u);
  EXPECT_FALSE(cache.Find(K("e"), Seen(File())));
}

class StatFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/picture_cache_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the array must be writable and holds the real
    // directory name afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string dir_;
};

TEST_F(StatFileTest, IdentityOfRegularFilesOnly) {
  Write("a.png", "12345");
  const Snapshot a = StatFile(dir_ + "/a.png");
  ASSERT_TRUE(a.regular);
  EXPECT_EQ(a.identity.size, 5);
  EXPECT_NE(a.identity.ino, 0u);
  // File stamps can come from a coarser clock than the one StatFile reads, so a second of slack is
  // allowed.
  EXPECT_GE(a.taken_ns, a.identity.mtime_ns - kSecond);
  EXPECT_EQ(StatFile(dir_ + "/a.png").identity, a.identity);

  // Replaced by rename: a new inode, even at the same size.
  Write("b.png", "54321");
  // Both files exist at the same time before the rename, so their inodes must differ, and the new
  // one moves to the old name.
  std::filesystem::rename(dir_ + "/b.png", dir_ + "/a.png");
  const Snapshot replaced = StatFile(dir_ + "/a.png");
  ASSERT_TRUE(replaced.regular);
  EXPECT_NE(replaced.identity, a.identity);

  EXPECT_FALSE(StatFile(dir_ + "/missing.png").regular);
  std::filesystem::create_directory(dir_ + "/dir.png");
  EXPECT_FALSE(StatFile(dir_ + "/dir.png").regular);
}

}  // namespace
}  // namespace picture_cache
