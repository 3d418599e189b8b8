// The conversation a caller keeps loaded: its records and the file they came from,
// kept while the file is unchanged so that a redraw does not read it again, and
// appended to by a store without reading it again.
#ifndef CHAT_INTERNAL_STORE_CONVERSATION_H
#define CHAT_INTERNAL_STORE_CONVERSATION_H

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/records.h"
#include "internal/store/store.h"                 // StoreOptions
#include "internal/store/text_check.h"
#include "pkg/errors/errors.h"
#include "pkg/picture_cache/picture_cache.h"      // FileIdentity and its racy rule

namespace store {

// How many changes a watch on the directory of a conversation file has seen: what
// tells, for a file changed just before it was looked at, that nothing changed since.
class ChangeCounter {
 public:
  // Changes to file seen so far, after reading what is queued now; absent when its
  // directory is not watched. A missed change counts as a change to every file.
  virtual std::optional<uint64_t> ChangesTo(const std::string& file) = 0;

 protected:
  ~ChangeCounter() = default;
};

// What identifies one version of a file without reading it: the same identity, and
// the same racy rule, as the kept pictures.
using FileStamp = picture_cache::FileIdentity;
FileStamp StampOf(const struct stat& st);

class Conversation;

// Reads the conversation of username into into.chatData. Failures are logged.
// Reloading the contact chatData holds keeps it when the file cannot be used; loading
// another contact's file starts from an empty conversation. The file is read under
// the conversation's shared lock (waiting up to kLoadLockTimeout for a store); anything
// but a regular file, or a file over kMaxConversationBytes, is refused unread. A file
// in the written form is decoded as it is read (WrittenFormDecoder); any other is read
// whole and decoded by DecodeConversation, with the same result.
void LoadMessages(Conversation& into, std::string_view username);

// Same, for the conversation file at chatFile; true when the file was read and
// decoded into chatData without an error. Loading the same text again changes nothing.
bool LoadMessagesFrom(Conversation& into, std::string_view chatFile);

// The whole decode of a conversation file that a load showed only the end of, made
// apart from the Conversation (on another thread) and handed to Conversation::Complete.
struct WholeLoad {
  uint64_t generation = 0;  // the partial load's, Conversation::Generation
  std::string file;
  bool ok = false;
  ChatData data;            // ok: the file's messages
  std::string logLine;      // !ok: what the load logs
};

// Reads and decodes the conversation file file as LoadMessagesFrom does into an empty
// conversation, logging nothing. Touches no shared state: safe on any thread.
WholeLoad DecodeWhole(std::string file, uint64_t generation);

// The most of a file's end ReadWrittenTail reads to find its messages.
inline constexpr size_t kMaxTailBytes = size_t{4} << 20;

// The last `count` messages of the conversation file at path (under its shared lock),
// when the file is at least minSize bytes and ends as the written form does with at
// least that many messages, all read from no more than kMaxTailBytes of its end. For a
// file that decodes whole, they are its last `count` messages; whether it does is not
// known from them. False otherwise.
bool ReadWrittenTail(const std::string& path, size_t count, off_t minSize, std::vector<ChatMessage>& out);

class Conversation {
 public:
  // The loaded conversation, oldest message first, and the conversation file it was
  // last loaded for (empty before the first load). Read by the panels; changed by the
  // loads and stores here. Setting them from outside makes the rest forget the file
  // unless chatDataFile stays the same, so only tests do.
  ChatData chatData;
  std::string chatDataFile;

  struct Loaded {
    bool read = false;  // the file was read again (whether or not it could be used)
    // The file's written form is not known: CheckWrittenForm, run a little later
    // (once the screen shows what was loaded), may learn it.
    bool checkWrittenForm = false;
    // Only the file's last messages were read (Partial): DecodeWhole of the file with
    // Generation() is to be handed to Complete.
    bool partial = false;
  };

  // Files this large or larger may be loaded from their end first.
  static constexpr off_t kTailFirstBytes = off_t{2} << 20;

  // Loads the conversation file file into chatData (LoadMessagesFrom), unless chatData
  // already holds that file as it is now: the same device, inode, size, modification
  // and change time, and either stamped clearly after its last change or with no
  // change counted by `changes` since (null: no watch).
  //
  // With tailMessages > 0, a load into an empty conversation (another contact's, or
  // none yet) of a file of kTailFirstBytes or more that ends in the written form reads
  // only its last tailMessages messages (ReadWrittenTail) and is partial: chatData is
  // those, trusted while the file stays the same, until Complete hands over the whole
  // decode. A file whose whole decode failed is loaded whole until it changes.
  Loaded Load(std::string_view file, ChangeCounter* changes, size_t tailMessages = 0);

  // Whether chatData is only the end of its file (see Load), and which partial load.
  bool Partial() const { return partial_; }
  uint64_t Generation() const { return generation_; }

  // Ends the partial load whole.generation with its whole decode: chatData becomes the
  // file's messages, or, when the decode failed, what a load of the file into an empty
  // conversation leaves (none, whole.logLine logged). A result for another load, or
  // once no load is partial, changes nothing (read false).
  Loaded Complete(WholeLoad&& whole);

  // Stores a message (WriteMessageTo) into file with chatData as the file's content
  // when the check under the store's lock finds the file unchanged; then, when the
  // file's bytes are known to be chatData's written form, only the new message is
  // encoded. After the store chatData and its stamp are the new file's.
  errors::Error Store(std::string_view file, std::string_view sender, std::string_view receiver,
                      std::string_view content, ChangeCounter* changes,
                      const StoreOptions& options = {});

  // Learns whether the file chatData was loaded from is byte for byte its written form,
  // which lets the next store encode only its new message. Costs one read and one
  // comparison of the file; run when the program is otherwise idle.
  void CheckWrittenForm(ChangeCounter* changes);

  uint64_t Reads() const { return reads_; }  // how many times chatData was read from disk
  // chatData is known to be its file as stamped.
  bool Stamped() const { return valid_; }
  // Whether the file's bytes are known to be chatData's written form.
  bool KnowsWrittenForm() const { return written_; }
  // Whether text is the bytes the file is known to hold (see KnowsWrittenForm).
  bool WrittenFormIs(std::string_view text) const;

 private:
  friend errors::Error storeCycle(const std::string& path, std::string_view sender,
                                  std::string_view receiver, std::string_view content,
                                  const StoreOptions& options, int dirFd, Conversation* known,
                                  ChangeCounter* changes);
  bool trusted(const struct stat& st, ChangeCounter* changes) const;
  void stamp(const std::string& file, const struct stat& st, bool fresh, ChangeCounter* changes);
  void loadedStamp(const std::string& file, const struct stat& st, int64_t atNs, std::optional<uint64_t> count,
                   bool fresh);
  bool loadAppended(const std::string& file);
  void forgetWrittenForm();
  void knowWrittenForm(std::span<const std::string_view> parts, bool extending);
  void roomToGrow();

  // The file chatData was decoded from, as it was then: while the file shows the same
  // stamp, chatData is that file's content and is not read again.
  bool valid_ = false;
  std::string file_;
  FileStamp stamp_;
  // When the stamp was taken, for the racy rule: a file changed within the file
  // system's timestamp granularity of that moment may change again unseen.
  int64_t stampedAtNs_ = 0;
  // The watcher's count of changes to the file when the stamp was taken; while it
  // stays the same, even a racy stamp is trusted. Absent without a watch.
  bool counted_ = false;
  uint64_t changes_ = 0;
  // chatData is the file decoded into an empty conversation (a reload into the
  // conversation before keeps its list where the file has none), so a store can
  // append to it instead of reading the file again.
  bool fresh_ = false;
  // The file's bytes are the written form of chatData (the program wrote them,
  // appended to them, or found them so): a store then encodes and writes only the new
  // message, and a file that grew by messages appended is read without decoding it
  // all. What they are is kept as a check of all of them but kWrittenTail, never as
  // the bytes: a long conversation is not held twice.
  bool written_ = false;
  TextCheck writtenCheck_;
  uint64_t reads_ = 0;
  bool stampedNow_ = false;  // stamp() ran since Store began
  // chatData is the end of the file only (see Load); generation_ counts the partial
  // loads begun and ended, so a late whole decode is known as stale.
  bool partial_ = false;
  uint64_t generation_ = 0;
  // The file whose whole decode after a partial load failed, as it was then: loaded
  // whole, not from its end, until it changes.
  bool tailFailed_ = false;
  FileStamp failedStamp_;
};

}  // namespace store

#endif
