// Finished picture transmissions kept between redraws, keyed by file, requested
// size and encoding, and trusted only while the file looks unchanged.
#ifndef CHAT_PKG_PICTURE_CACHE_PICTURE_CACHE_H
#define CHAT_PKG_PICTURE_CACHE_PICTURE_CACHE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace picture_cache {

// What stat says about a file's content: a change to any field is a new file.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One stat of a path and the moment just before it was made.
struct Snapshot {
  bool regular = false;  // stat succeeded and found a regular file
  FileIdentity identity;
  int64_t taken_ns = 0;  // CLOCK_REALTIME, the clock file times are stamped with
};

// Stats path once (following links). Anything but a regular file is never cached.
Snapshot StatFile(const std::string& path);

// A file stamped this close to (or after) the moment it was read may have changed
// again within the file system's timestamp granularity without changing its
// identity ("racy"); it is read again until its times are clearly older, by
// margin_ns. Files whose times carry no fraction of a second come from a file
// system with coarse stamps and get at least kCoarseRacyMarginNs.
constexpr int64_t kRacyMarginNs = 100'000'000;
constexpr int64_t kCoarseRacyMarginNs = 2'000'000'000;
bool IsRacy(const FileIdentity& identity, int64_t read_ns, int64_t margin_ns = kRacyMarginNs);

// How a picture is sent to the terminal.
enum class Encoding : uint8_t {
  kKitty,  // Kitty graphics protocol commands
  kSixel,  // DEC sixel data
  kBase64Pixels,  // the RGBA pixels' base64 text alone, for commands made around it
};

// A picture file drawn at one requested size (pixels; 0 or less follows the
// aspect ratio) in one encoding.
struct Key {
  std::string path;
  int width = 0;
  int height = 0;
  Encoding encoding = Encoding::kKitty;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const;
};

// What drawing a key writes, less the cursor placement around it.
struct Payload {
  enum class Kind : uint8_t {
    kNothing,  // no size could be settled: nothing is written
    kError,    // bytes is the error line, written where the cursor is
    kPicture,  // bytes is the encoded picture, written at the placement
  };
  Kind kind = Kind::kNothing;
  std::string bytes;
  int width = 0;  // of the scaled picture, in pixels
  int height = 0;
};

// Least recently used entries are dropped once the stored bytes pass the capacity.
// Not thread-safe: one owner uses it from one thread.
class Cache {
 public:
  static constexpr size_t kDefaultCapacity = size_t{64} << 20;

  explicit Cache(size_t capacity = kDefaultCapacity, int64_t racy_margin_ns = kRacyMarginNs)
      : capacity_(capacity), racy_margin_ns_(racy_margin_ns) {}

  // The payload stored for key, when `now` shows the same file as when it was read
  // and that read was not racy; nullptr otherwise. A hit becomes the most
  // recently used entry.
  std::shared_ptr<const Payload> Find(const Key& key, const Snapshot& now);

  // Stores payload for key as read after the stat `read`, replacing any older
  // entry, then drops least recently used entries past the capacity. Nothing is
  // stored for a file that was not regular or a payload larger than the capacity.
  void Store(const Key& key, const Snapshot& read, std::shared_ptr<const Payload> payload);

  size_t Bytes() const { return bytes_; }
  size_t Entries() const { return index_.size(); }
  size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    Key key;
    FileIdentity identity;
    int64_t read_ns = 0;
    std::shared_ptr<const Payload> payload;
    size_t cost = 0;
  };
  using List = std::list<Entry>;

  void Erase(List::iterator it);

  size_t capacity_;
  int64_t racy_margin_ns_;
  size_t bytes_ = 0;
  List lru_;  // most recently used first
  std::unordered_map<Key, List::iterator, KeyHash> index_;
};

}  // namespace picture_cache

#endif
