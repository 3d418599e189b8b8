/*
 * Assembles delete commands: both methods put their keys in a map, which buildCommand writes out
 * between a fixed prefix and terminator.
 */
#include "pkg/clean_image/clean_image.h"

namespace clean_image {

std::string buildCommand(const std::map<std::string, std::string>* params) {
  std::string cmd = "\x1b_Ga=d";
  if (params != nullptr) {
    // The map yields its keys sorted, so DeleteByColumn(2, true) puts "d=X" before "x=2".
    for (const auto& [key, value] : *params) {
      cmd += ',';
      cmd += key;
      cmd += '=';
      cmd += value;
    }
  }
  cmd += "\x1b\\";
  return cmd;
}

std::string KittyImageCleaner::DeleteByColumn(int column, bool freeData) const {
  const std::map<std::string, std::string> params = {
      {"x", std::to_string(column)},
      {"d", freeData ? "X" : "x"},
  };
  return buildCommand(&params);
}

std::string KittyImageCleaner::DeleteAll(bool freeData) const {
  const std::map<std::string, std::string> params = {{"d", freeData ? "A" : "a"}};
  return buildCommand(&params);
}

}  // namespace clean_image
