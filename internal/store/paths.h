// Where the store finds contacts, conversations and avatars, relative to the working
// directory. Every path of the directory tree is spelled here and nowhere else.
#ifndef CHAT_INTERNAL_STORE_PATHS_H
#define CHAT_INTERNAL_STORE_PATHS_H

#include <string>
#include <string_view>

namespace store {

// The server whose contacts are listed and watched.
inline constexpr std::string_view kServerDir = "configs/servers/default";
// The name of the contact directory inside a server directory.
inline constexpr std::string_view kUsersDirName = "users";
// The name of a conversation file in its contact's directory.
inline constexpr std::string_view kConversationFileName = "messages.json";
// The user's own avatar.
inline constexpr std::string_view kOwnAvatarPath = "./configs/icon.png";

// The contact directory of a server directory: serverDir + "/users".
std::string ContactsDir(std::string_view serverDir);

// The conversation file of username: configs/servers/default/users/NAME/messages.json,
// NAME being username as listed.
std::string ChatFilePath(std::string_view username);

// The directory that holds username's conversation file and avatar.
std::string ContactDir(std::string_view username);

// The avatar of username: ./configs/servers/default/users/NAME/icon.png.
std::string ContactAvatarPath(std::string_view username);

}  // namespace store

#endif
