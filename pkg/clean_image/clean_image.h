// Kitty graphics-protocol commands that delete image placements.
#ifndef CHAT_PKG_CLEAN_IMAGE_CLEAN_IMAGE_H
#define CHAT_PKG_CLEAN_IMAGE_CLEAN_IMAGE_H

#include <map>
#include <string>

namespace clean_image {

// Builds delete commands; it holds nothing, so any instance serves. The commands
// are returned for the caller to write unchanged to standard output.
class KittyImageCleaner {
 public:
  // The command that deletes every placement crossing the 1-based terminal
  // column; freeData also frees the image data ("d=X" instead of "d=x").
  std::string DeleteByColumn(int column, bool freeData) const;
  // The command that deletes every placement on the screen; freeData also frees
  // the image data ("d=A" instead of "d=a").
  std::string DeleteAll(bool freeData) const;
};

// Module-internal (DeleteByColumn's builder; declared here for its tests):
// "\x1b_Ga=d", then "," and the pairs "key=value" joined by "," when params holds
// any, then "\x1b\\". params may be null.
std::string buildCommand(const std::map<std::string, std::string>* params);

}  // namespace clean_image

#endif
