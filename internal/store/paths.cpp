/*
 * Joins strings without touching the disk, each path extending a shorter one: ContactsDir, then
 * ContactDir, then the conversation or avatar file.
 */
#include "internal/store/paths.h"

namespace store {
namespace {

constexpr std::string_view kAvatarFileName = "icon.png";

}  // namespace

std::string ContactsDir(std::string_view serverDir) {
  std::string dir(serverDir);
  // The slash is added unconditionally, so serverDir comes without one: "a/" would give
  // "a//users".
  dir.push_back('/');
  dir.append(kUsersDirName);
  return dir;
}

std::string ContactDir(std::string_view username) {
  // An empty username leaves the contacts directory with a trailing slash.
  std::string dir = ContactsDir(kServerDir);
  dir.push_back('/');
  dir.append(username);
  return dir;
}

std::string ChatFilePath(std::string_view username) {
  std::string path = ContactDir(username);
  path.push_back('/');
  path.append(kConversationFileName);
  return path;
}

std::string ContactAvatarPath(std::string_view username) {
  // Written as "./..." the way the avatar's errors name it.
  std::string path = "./";
  path.append(ContactDir(username));
  path.push_back('/');
  path.append(kAvatarFileName);
  return path;
}

}  // namespace store
