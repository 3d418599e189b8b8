// A scratch directory tree for one test run, removed again when the test ends.
#ifndef CHAT_TESTS_E2E_HARNESS_FIXTURE_H
#define CHAT_TESTS_E2E_HARNESS_FIXTURE_H

#include <string>
#include <string_view>

namespace e2e {

class FixtureTree {
 public:
  FixtureTree();  // a fresh directory under $TMPDIR (or /tmp)
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::string& Path() const { return root_; }
  // The absolute path of a file or directory inside the tree.
  std::string PathOf(std::string_view relative) const;

  // Writes a file (its directories created as needed), replacing what was there.
  void Write(std::string_view relative, std::string_view content) const;
  void MakeDir(std::string_view relative) const;
  std::string Read(std::string_view relative) const;  // empty when missing

  // configs/servers/default/users/NAME/ with messages.json (no icon.png).
  void AddContact(std::string_view name,
                  std::string_view messages_json = R"({"messages": []})") const;
  static constexpr std::string_view kUsersDir = "configs/servers/default/users";

 private:
  std::string root_;
};

// A contact's directory in a tree: FixtureTree::kUsersDir + "/" + name.
std::string UserDir(std::string_view name);

}  // namespace e2e

#endif
