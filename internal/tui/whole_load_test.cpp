// The whole decode made on a thread of its own: its result comes back on the main
// loop's thread, through the loop's own wait, and the thread ends with its owner.
#include "internal/tui/whole_load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "internal/store/codec.h"
#include "pkg/console/fake_backend.h"

namespace tui {
namespace {

namespace fs = std::filesystem;

class WholeLoadsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "whole_load_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (int i = 0; i < 3; ++i)
      data_.Messages.push_back({std::to_string(i + 1), "amy", "You", "aGkK", "2024-11-05T18:42:07Z"});
    file_ = (dir_ / "messages.json").string();
    std::ofstream(file_, std::ios::binary) << store::EncodeConversation(data_);
    auto fake = std::make_unique<console::FakeBackend>(40, 10);
    fake_ = fake.get();
    gui_ = std::make_unique<console::Gui>(std::move(fake));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string file_;
  store::ChatData data_;
  console::FakeBackend* fake_ = nullptr;
  std::unique_ptr<console::Gui> gui_;
};

TEST_F(WholeLoadsTest, EachDecodeComesBackOnTheLoopsThread) {
  const std::thread::id loop = std::this_thread::get_id();
  std::vector<store::WholeLoad> got;
  WholeLoads loads;
  ASSERT_FALSE(loads.Start(*gui_, [&](console::Gui&, store::WholeLoad&& whole) {
    EXPECT_EQ(std::this_thread::get_id(), loop);
    got.push_back(std::move(whole));
  }));
  ASSERT_TRUE(loads.Running());
  const std::string missing = (dir_ / "none.json").string();
  int asked = 0;
  for (const auto& [file, generation] : {std::pair{file_, uint64_t{7}}, std::pair{missing, uint64_t{8}}}) {
    SCOPED_TRACE(file);
    got.clear();
    fake_->AwaitPosts(++asked);  // counted over the fake's life
    loads.Request(file, generation);
    EXPECT_TRUE(gui_->MainLoop().Is(console::FakeBackend::ErrNoEvents()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].generation, generation);
    EXPECT_EQ(got[0].file, file);
    EXPECT_EQ(got[0].ok, file == file_);
    EXPECT_EQ(got[0].data, file == file_ ? data_ : store::ChatData{});
    EXPECT_EQ(got[0].logLine.empty(), file == file_) << got[0].logLine;
  }
}

// An owner that goes while a decode is asked for waits for it and hands nothing over.
TEST_F(WholeLoadsTest, TheThreadEndsWithItsOwner) {
  int handed = 0;
  {
    WholeLoads loads;
    ASSERT_FALSE(loads.Start(*gui_, [&](console::Gui&, store::WholeLoad&&) { ++handed; }));
    loads.Request(file_, 1);
  }
  EXPECT_EQ(handed, 0);
}

}  // namespace
}  // namespace tui
