// The conversation store on conversations of 100, 1,000 and 10,000 messages: a load
// (read and decode into chatData), a store without the flush to disk and a store with
// it, and the memory a load takes, against the file's size.
#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "internal/store/codec.h"
#include "internal/store/conversation.h"
#include "internal/store/paths.h"
#include "internal/store/store.h"
#include "pkg/base64/base64.h"

// A counting allocator: the bytes in use and their high-water mark.
namespace {
std::atomic<size_t> inUse{0}, highWater{0};

void* counted(size_t n) {
  // The size sits in front of the block so that delete can subtract it.
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) return nullptr;
  *p = n;
  const size_t now = inUse.fetch_add(n) + n;
  size_t hw = highWater.load();
  while (now > hw && !highWater.compare_exchange_weak(hw, now)) {
  }
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void uncounted(void* q) {
  if (!q) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
  inUse.fetch_sub(*p);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

namespace fs = std::filesystem;

// A working directory holding kestrel's conversation of n messages, as the store
// writes them; entered for the benchmark's run and left afterwards.
class Tree {
 public:
  explicit Tree(int n) {
    std::string tmpl = (fs::temp_directory_path() / "store_bench.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    old_ = fs::current_path();
    fs::create_directories(root_ / "configs/servers/default/users/kestrel");
    fs::current_path(root_);
    store::ChatData data;
    for (int i = 1; i <= n; ++i) {
      const std::string text =
          "message " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
      data.Messages.push_back({std::to_string(i), i % 2 ? "You" : "kestrel",
                               i % 2 ? "kestrel" : "You", base64::Encode(text),
                               "2024-11-05T18:42:07Z"});
    }
    text_ = store::EncodeConversation(data);
    Restore();
  }
  ~Tree() {
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  void Restore() const {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text_;
  }
  size_t size() const { return text_.size(); }
  static std::string file() { return store::ChatFilePath("kestrel"); }

 private:
  fs::path root_, old_;
  std::string text_;
};

void args(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(1000)->Arg(10000); }

void BM_LoadMessages(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  store::Conversation conversation;
  for (auto _ : state) {
    store::LoadMessages(conversation, "kestrel");
    benchmark::DoNotOptimize(conversation.chatData.Messages.data());
  }
  if (conversation.chatData.Messages.size() != static_cast<size_t>(state.range(0)))
    state.SkipWithError("load did not read every message");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.size()));
  state.counters["file_bytes"] = static_cast<double>(tree.size());
}
BENCHMARK(BM_LoadMessages)->Apply(args)->Unit(benchmark::kMillisecond);

void store(benchmark::State& state, bool sync) {
  Tree tree(static_cast<int>(state.range(0)));
  store::StoreOptions options;
  options.sync = sync;
  for (auto _ : state) {
    if (auto err = store::WriteMessage("kestrel", "You", "kestrel",
                                     "message: the quick brown fox jumps over the lazy dog\n",
                                     options)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    state.PauseTiming();
    tree.Restore();  // every store sees the same conversation
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = static_cast<double>(tree.size());
}
void BM_WriteMessage(benchmark::State& state) { store(state, false); }
void BM_WriteMessageWithFsync(benchmark::State& state) { store(state, true); }
BENCHMARK(BM_WriteMessage)->Apply(args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteMessageWithFsync)->Apply(args)->Unit(benchmark::kMillisecond);

// A field of /proc/self/status in bytes, for instance "VmRSS:" or "VmHWM:".
size_t statusBytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, len) == 0) kb = std::strtoull(line + len, nullptr, 10);
  std::fclose(f);
  return kb * 1024;
}

// Resets the high-water mark of resident memory to what is resident now.
bool resetResidentPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The memory of one load against the file's size, twice: the high-water mark of bytes
// allocated (what the load asks for) and the growth of resident memory at its peak
// (what it touches; freed memory is handed back first so that none is reused unseen).
// Both start from an empty chatData, so the loaded records are included.
void BM_LoadMemory(benchmark::State& state) {
  Tree tree(static_cast<int>(state.range(0)));
  double allocated = 0, resident = 0;
  store::Conversation conversation;
  for (auto _ : state) {
    state.PauseTiming();
    conversation = store::Conversation{};
    ::malloc_trim(0);
    if (!resetResidentPeak()) {
      state.SkipWithError("cannot reset the resident peak");
      break;
    }
    const size_t residentBefore = statusBytes("VmRSS:");
    const size_t before = inUse.load();
    highWater.store(before);
    state.ResumeTiming();
    store::LoadMessages(conversation, "kestrel");
    state.PauseTiming();
    allocated = static_cast<double>(highWater.load() - before);
    const size_t peak = statusBytes("VmHWM:");
    resident = static_cast<double>(peak > residentBefore ? peak - residentBefore : 0);
    state.ResumeTiming();
  }
  const double size = static_cast<double>(tree.size());
  state.counters["file_bytes"] = size;
  state.counters["allocated_x_file"] = allocated / size;
  state.counters["resident_x_file"] = resident / size;
}
BENCHMARK(BM_LoadMemory)->Apply(args)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
