/*
 * Creates a uniquely named scratch directory, resolves relative paths against it for reading and
 * writing, and deletes the whole tree together with the object.
 */
#include "tests/e2e/harness/fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace e2e {

namespace fs = std::filesystem;

FixtureTree::FixtureTree() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/chat-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy ending in NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  // Resolves symbolic links, so paths built from root_ match the working directory a program
  // reports.
  root_ = fs::canonical(buf.data()).string();
}

FixtureTree::~FixtureTree() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing filesystem_error out of the
  // destructor.
  fs::remove_all(root_, ec);
}

std::string FixtureTree::PathOf(std::string_view relative) const {
  // Joining with an absolute path would discard root_, so the argument must be relative.
  return (fs::path(root_) / relative).string();
}

void FixtureTree::MakeDir(std::string_view relative) const {
  fs::create_directories(PathOf(relative));
}

void FixtureTree::Write(std::string_view relative, std::string_view content) const {
  fs::path p = PathOf(relative);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Also catches a failed open, which leaves the stream in a failed state.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string FixtureTree::Read(std::string_view relative) const {
  std::ifstream in(PathOf(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string UserDir(std::string_view name) {
  return std::string(FixtureTree::kUsersDir) + "/" + std::string(name);
}

void FixtureTree::AddContact(std::string_view name, std::string_view messages_json) const {
  const std::string dir = UserDir(name);
  MakeDir(dir);
  Write(dir + "/messages.json", messages_json);
}

}  // namespace e2e
