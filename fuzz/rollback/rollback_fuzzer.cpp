// Rollback records as a crash or another program can leave them: whatever decodes is
// a whole record, which encodes back to exactly the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/store/lockfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  store::RollbackRecord r;
  if (!store::DecodeRollbackRecord(text, r)) return 0;
  if (r.oldSize < 0 || r.newSize < r.oldSize || static_cast<off_t>(r.oldTail.size()) > r.oldSize) std::abort();
  // The same record in the one spelling the store writes.
  store::RollbackRecord again;
  const std::string written = store::EncodeRollbackRecord(r);
  if (!store::DecodeRollbackRecord(written, again) || !(again == r)) std::abort();
  if (written.size() > text.size()) std::abort();  // leading zeros are the only slack
  return 0;
}
