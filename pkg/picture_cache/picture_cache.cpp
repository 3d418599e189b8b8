/*
 * Keeps encoded pictures in a list ordered by last use, with a hash index of iterators into it. A
 * caller stats the file, asks Find, and on a miss reads the file and passes the snapshot taken
 * before that read to Store.
 */
#include "pkg/picture_cache/picture_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>

namespace picture_cache {
namespace {

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// Bookkeeping per entry besides its bytes: list node, index slot, key, control block.
constexpr size_t kEntryOverhead = 160;

size_t Cost(const Key& key, const Payload& payload) {
  return kEntryOverhead + key.path.size() + payload.bytes.size();
}

}  // namespace

Snapshot StatFile(const std::string& path) {
  Snapshot s;
  struct timespec now;
  // The clock is read before stat, so a change made in between looks newer than the snapshot and
  // counts as racy.
  clock_gettime(CLOCK_REALTIME, &now);
  s.taken_ns = Nanos(now);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.regular = true;
  s.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                static_cast<int64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim)};
  return s;
}

bool IsRacy(const FileIdentity& identity, int64_t read_ns, int64_t margin_ns) {
  const bool coarse = identity.mtime_ns % 1'000'000'000 == 0 && identity.ctime_ns % 1'000'000'000 == 0;
  const int64_t margin = coarse ? std::max(margin_ns, kCoarseRacyMarginNs) : margin_ns;
  // With a 100 ms margin, a file stamped 50 ms before the read is racy; one stamped exactly 100 ms
  // before is not.
  return identity.mtime_ns > read_ns - margin || identity.ctime_ns > read_ns - margin;
}

size_t KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string>{}(k.path);
  auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<uint32_t>(k.width));
  mix(static_cast<uint32_t>(k.height));
  mix(static_cast<uint64_t>(k.encoding));
  return h;
}

std::shared_ptr<const Payload> Cache::Find(const Key& key, const Snapshot& now) {
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  const List::iterator it = found->second;
  if (!now.regular || now.identity != it->identity || IsRacy(it->identity, it->read_ns, racy_margin_ns_)) return nullptr;
  // Splicing moves the node without invalidating iterators, so the index needs no update.
  lru_.splice(lru_.begin(), lru_, it);
  return it->payload;
}

void Cache::Store(const Key& key, const Snapshot& read, std::shared_ptr<const Payload> payload) {
  // The old entry goes first, even when the new payload is then refused.
  if (const auto found = index_.find(key); found != index_.end()) Erase(found->second);
  if (!read.regular || !payload) return;
  const size_t cost = Cost(key, *payload);
  if (cost > capacity_) return;
  lru_.push_front({key, read.identity, read.taken_ns, std::move(payload), cost});
  index_.emplace(key, lru_.begin());
  bytes_ += cost;
  while (bytes_ > capacity_) Erase(std::prev(lru_.end()));
}

// Reads the cost and key from the node before freeing it.
void Cache::Erase(List::iterator it) {
  bytes_ -= it->cost;
  index_.erase(it->key);
  lru_.erase(it);
}

}  // namespace picture_cache
