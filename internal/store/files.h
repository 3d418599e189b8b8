// Opening and reading conversation files, for the store's own sources.
#ifndef CHAT_INTERNAL_STORE_FILES_H
#define CHAT_INTERNAL_STORE_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/store/store.h"  // kMaxConversationBytes
#include "pkg/errors/errors.h"

namespace store {

// "OP PATH: not a regular file" and the like, for a reason that has no errno value.
errors::Error PathFailure(std::string_view op, std::string_view path, std::string_view why);

// Opens path for reading or writing without blocking (a FIFO would block in open(2)
// for good) and refuses anything but a regular file, after following links, and a
// file larger than kMaxConversationBytes. st receives the file's status. Unless the
// caller has just done so (statted), the type is judged before opening too: a socket
// cannot be opened at all, and opening some devices does something.
errors::Error OpenRegular(const std::string& path, int flags, int& out, struct stat& st,
                          bool statted = false);

// Reads the rest of fd into out (after what it holds) up to kMaxConversationBytes in
// all, keeping kDecodePadding bytes of spare capacity. sizeHint is the size seen.
errors::Error ReadAll(int fd, const std::string& path, off_t sizeHint, std::string& out);

// ReadAll, with no memory for the text as the error "read PATH: cannot allocate memory".
errors::Error ReadWhole(int fd, const std::string& path, off_t sizeHint, std::string& out);

}  // namespace store

#endif
