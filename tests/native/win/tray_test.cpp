// The notification-area icon against Wine's shell: added, its messages turned into clicks and
// menu choices, added again when Explorer says it restarted, updated from any thread.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/main_loop.h"
#include "shell/main_thread.h"
#include "shell/tray_icon.h"
#include "shell/win32/tray_image.h"

namespace {

constexpr UINT kTrayMessage = WM_APP + 2;  // as the icon asks the shell to send

shell::Image square(int side, std::uint8_t red) {
  shell::Image image;
  image.width = image.height = side;
  for (int i = 0; i < side * side; ++i) image.rgba.insert(image.rgba.end(), {red, 20, 200, 255});
  return image;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();
    shell::TrayIconOptions options;
    options.id = "main";
    options.title = "Test";
    options.tooltip = "Test — idle";
    options.image = square(22, 10);
    options.menu = {{"show", "Show", false}, {"hide", "Hide", false}, {"", "", true}, {"quit", "Quit", false}};
    options.on_menu = [this](std::string_view item) { chosen_.emplace_back(item); };
    options.on_click = [this](const shell::TrayClick& click) { clicks_.push_back(click); };
    auto icon = shell::TrayIcon::create(std::move(options));
    ASSERT_TRUE(icon) << icon.error();
    icon_ = *icon;
    window_ = FindWindowExW(nullptr, nullptr, L"ShellTrayWindow", nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { icon_.reset(); }

  // What the shell sends for an event on the icon (version 4: the event in the low word).
  void shell_sends(UINT event, int x = 100, int y = 200) {
    SendMessageW(window_, kTrayMessage, MAKEWPARAM(x, y), MAKELPARAM(event, 1));
  }
  // Whether the shell still knows the icon: only a known icon can be changed.
  bool shell_holds_icon(UINT id) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window_;
    nid.uID = id;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"probe");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  }
  UINT icon_id() const {
    const std::string& name = icon_->bus_name();
    return static_cast<UINT>(std::stoul(name.substr(name.rfind('-') + 1)));
  }

  std::shared_ptr<shell::TrayIcon> icon_;
  HWND window_ = nullptr;
  std::vector<std::string> chosen_;
  std::vector<shell::TrayClick> clicks_;
};

TEST_F(TrayTest, IsAddedToTheNotificationArea) {
  ASSERT_FALSE(icon_->bus_name().empty());
  EXPECT_TRUE(icon_->bus_name().starts_with("notifyicon-")) << icon_->bus_name();
  EXPECT_TRUE(shell_holds_icon(icon_id()));
  EXPECT_EQ(icon_->tooltip(), "Test — idle");
  shell::add_tray_icon(icon_);
  EXPECT_EQ(shell::find_tray_icon("main"), icon_);
  shell::remove_tray_icon("main");
  EXPECT_EQ(shell::find_tray_icon("main"), nullptr);
}

TEST_F(TrayTest, TheShellsEventsBecomeClicks) {
  struct Case {
    UINT event;
    shell::TrayButton button;
    bool double_click;
  } cases[] = {
      {NIN_SELECT, shell::TrayButton::Left, false},
      {NIN_KEYSELECT, shell::TrayButton::Left, false},
      {WM_LBUTTONDBLCLK, shell::TrayButton::Left, true},
      {WM_MBUTTONUP, shell::TrayButton::Middle, false},
  };
  for (const auto& c : cases) {
    clicks_.clear();
    shell_sends(c.event, 321, 654);
    ASSERT_EQ(clicks_.size(), 1u) << c.event;
    EXPECT_EQ(clicks_[0].button, c.button) << c.event;
    EXPECT_EQ(clicks_[0].double_click, c.double_click) << c.event;
    EXPECT_EQ(clicks_[0].x, 321);
    EXPECT_EQ(clicks_[0].y, 654);
  }
  // Presses and moves alone are no clicks.
  clicks_.clear();
  for (UINT event : {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MOUSEMOVE}) shell_sends(event);
  EXPECT_TRUE(clicks_.empty());
  EXPECT_TRUE(chosen_.empty());
}

TEST_F(TrayTest, TheContextMenuHandsBackTheChosenItem) {
  // The menu runs its own loop on this thread: keys waiting in the queue choose the second item.
  // Should the menu not take them, it is cancelled rather than left open.
  for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) PostMessageW(window_, WM_KEYDOWN, key, 0);
  std::thread watchdog([w = window_] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    PostMessageW(w, WM_CANCELMODE, 0, 0);
  });
  shell_sends(WM_CONTEXTMENU);
  watchdog.detach();
  EXPECT_EQ(chosen_, std::vector<std::string>{"hide"});
  EXPECT_TRUE(clicks_.empty());
}

TEST_F(TrayTest, ExplorerRestartingBringsTheIconBack) {
  const UINT id = icon_id();
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window_;
  nid.uID = id;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));  // what a crashed Explorer loses
  ASSERT_FALSE(shell_holds_icon(id));
  SendMessageW(window_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(shell_holds_icon(id));
}

TEST_F(TrayTest, AppearanceChangesFromAnyThreadArriveTogether) {
  std::thread([icon = icon_] { icon->set_appearance(square(22, 250), "Test — 1 waiting"); }).join();
  ASSERT_TRUE(testsupport::pump_until([&] { return icon_->tooltip() == "Test — 1 waiting"; }));
  EXPECT_EQ(icon_->image(), square(22, 250));
  // A tooltip longer than the shell takes is cut, never refused.
  icon_->set_appearance(std::nullopt, std::string(300, 'x'));
  ASSERT_TRUE(testsupport::pump_until([&] { return icon_->tooltip().size() == 300; }));
  EXPECT_EQ(icon_->image(), square(22, 250));
  EXPECT_TRUE(shell_holds_icon(icon_id()));
}

TEST(TrayImage, BecomesAnIconOfItsSizeAndBadImagesAreRefused) {
  auto icon = shell::win32::icon_from_image(square(22, 1));
  ASSERT_TRUE(icon) << icon.error();
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(*icon, &info));
  BITMAP bitmap{};
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 22);
  EXPECT_EQ(bitmap.bmHeight, 22);
  EXPECT_EQ(bitmap.bmBitsPixel, 32);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(*icon);

  shell::Image short_data = square(4, 1);
  short_data.rgba.pop_back();
  for (const auto& bad : {shell::Image{}, square(300, 1), short_data}) {
    EXPECT_FALSE(shell::win32::icon_from_image(bad)) << bad.width;
  }
}

}  // namespace
