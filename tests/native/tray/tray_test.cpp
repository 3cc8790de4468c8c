// The tray icon: its texts and images for each state, its commands, and the icon as a tray host
// sees it over a private bus — registration, tooltip and image, clicks and the menu.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>

#include "../../fixtures/dbus/standins.h"
#include "commands/tray_commands.h"
#include "shell/linux/sni_image.h"
#include "shell/tray_icon.h"
#include "shell/update/updater.h"
#include "support.h"
#include "tray.h"

namespace {

using shell::Json;
using tarvel::tray::Picture;
using tarvel::tray::State;
using namespace std::chrono_literals;
namespace tray = tarvel::tray;
namespace fs = std::filesystem;

// Gives the embedded picture in the byte layout a host reads from IconPixmap, so it can be
// compared directly with pixmap(). A PNG that fails to decode records a failure and yields an
// empty vector, so the caller goes on without touching a missing image.
std::vector<std::uint8_t> argb_of(Picture picture) {
  auto image = shell::decode_png(tray::png_of(picture));
  EXPECT_TRUE(image) << image.error();
  return image ? shell::to_argb32(*image) : std::vector<std::uint8_t>{};
}

// The program laid out in a temporary folder as an installation that updates itself
// (<root>/current -> 0.23.0, the program in <root>/0.23.0/) or as a system package
// (<prefix>/bin/<program>, its files in <prefix>/lib/<program>/).
struct LaidOut {
  enum Kind { Updatable, Package };
  testsupport::TempDir dir;
  fs::path program;

  // Writes a small shell script as the program and, for each kind, the one neighbour that sets its
  // layout apart: the `current` link for an updatable installation, the runner's file under
  // usr/lib for a package.
  explicit LaidOut(Kind kind) {
    program = kind == Updatable ? dir / "tarvel" / "0.23.0" / "tarvel-desktop" : dir / "usr" / "bin" / "tarvel-desktop";
    testsupport::write_file(program, "#!/bin/sh\nexit 0\n");
    // A freshly written file normally has no execute bit; owner_all adds it, so the script counts
    // as a program.
    fs::permissions(program, fs::perms::owner_all);
    if (kind == Updatable) {
      // The link's target is relative, so it resolves against the folder that holds the link:
      // tarvel/current leads to tarvel/0.23.0 wherever the temporary folder lies.
      fs::create_directory_symlink("0.23.0", dir / "tarvel" / "current");
    } else {
      testsupport::write_file(dir / "usr" / "lib" / "tarvel-desktop" / "runner" / "client" / "cli.js", "// the runner\n");
    }
  }
  std::function<std::string()> executable() const {
    // The closure holds its own copy of the path, so it can be called after this LaidOut has gone
    // or moved.
    return [path = program.string()] { return path; };
  }
};

// Finds a command by its exact name and returns a reference into `commands`, so the vector must
// outlive the result; callers keep it in a local variable for that reason. A missing name throws,
// which gtest reports as a failed test.
const shell::Command& command(const std::vector<shell::Command>& commands, std::string_view name) {
  for (const auto& c : commands) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no command " + std::string(name));
}

// ------------------------------------------------------------------------------- texts and images

TEST(TrayLook, TooltipAndPictureFollowTheState) {
  // A State is written as waiting sessions, update available, version, and whether the
  // installation installs updates itself. The rows that leave out the fourth value rely on it
  // being true by default.
  struct Case {
    State state;
    const char* tooltip;
    Picture picture;
  };
  // The rows fix the precedence as well as the wording: waiting sessions decide the picture even
  // when an update is available, so {3, true} is Attention while the tooltip names both. One
  // session takes the singular, and the largest 64-bit count must print in full, without turning
  // negative or being cut short.
  const Case cases[] = {
      {{0, false, std::nullopt}, "Tarvel", Picture::Base},
      {{0, true, "1.2.3"}, "Tarvel — update to v1.2.3 available", Picture::Update},
      {{3, true, std::nullopt}, "Tarvel — 3 sessions waiting on you · update available", Picture::Attention},
      {{1, false, std::nullopt}, "Tarvel — 1 session waiting on you", Picture::Attention},
      {{2, true, "0.9.0"}, "Tarvel — 2 sessions waiting on you · update to v0.9.0 available", Picture::Attention},
      {{0, true, std::nullopt}, "Tarvel — update available", Picture::Update},
      // A version without an update is not shown.
      {{0, false, "1.2.3"}, "Tarvel", Picture::Base},
      {{18446744073709551615ull, false, std::nullopt}, "Tarvel — 18446744073709551615 sessions waiting on you",
       Picture::Attention},
      // An installation that does not install updates itself: the package manager brings them.
      {{0, true, "1.2.3", false}, "Tarvel — update to v1.2.3 available through your package manager", Picture::Update},
      {{0, true, std::nullopt, false}, "Tarvel — update available through your package manager", Picture::Update},
      {{2, true, "0.9.0", false},
       "Tarvel — 2 sessions waiting on you · update to v0.9.0 available through your package manager",
       Picture::Attention},
      {{0, false, "1.2.3", false}, "Tarvel", Picture::Base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tooltip);
    EXPECT_EQ(tray::tooltip_for(c.state), c.tooltip);
    EXPECT_EQ(tray::picture_for(c.state), c.picture);
  }
}

TEST(TrayLook, MenuIsShowHideSeparatorQuit) {
  const auto entries = tray::menu_entries();
  // Fatal, because the loop below uses the index of each entry in `want`, which has exactly four
  // rows.
  ASSERT_EQ(entries.size(), 4u);
  // The empty pair at index 2 only keeps the later rows aligned with the separator's place; it is
  // not compared.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"show", "Show Tarvel"}, {"hide", "Hide"}, {"", ""}, {"quit", "Quit Tarvel"}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].separator, i == 2) << i;
    if (i != 2) {
      EXPECT_EQ(std::pair(entries[i].id, entries[i].label), want[i]) << i;
    }
  }
}

// The compiled-in images are the files shipped in resources/tray, 22 × 22 RGBA, one dark colour;
// the update and attention images are the base glyph changed only at the top right, attention
// by more than update.
TEST(TrayLook, ImagesAreTheShippedGlyphWithDotsAtTheTopRight) {
  const fs::path folder = fs::path(TEST_FIXTURES_DIR) / ".." / ".." / "resources" / "tray";
  const std::pair<Picture, const char*> files[] = {
      {Picture::Base, "tray.png"}, {Picture::Update, "tray-update.png"}, {Picture::Attention, "tray-attention.png"}};
  // Filled by the loop and read through operator[] afterwards. The fatal checks on decoding and
  // size end the test before a missing or short image could be indexed there.
  std::map<Picture, shell::Image> images;
  for (const auto& [picture, file] : files) {
    SCOPED_TRACE(file);
    std::ifstream in(folder / file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto embedded = tray::png_of(picture);
    // The form of std::equal with four iterators compares lengths too, so a missing file, read as
    // empty, or one that is merely a prefix of the other counts as a difference.
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), shipped.begin(), shipped.end()))
        << "src/tray_images.h is out of date: run node resources/tray/draw.mjs";
    auto image = shell::decode_png(embedded);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 22);
    EXPECT_EQ(image->height, 22);
    ASSERT_EQ(image->rgba.size(), 22u * 22u * 4u);
    size_t inked = 0;
    // Steps through the pixels four bytes at a time, with alpha at i + 3. Fully transparent pixels
    // are skipped, since their colour cannot be seen; the rest must be grey, with equal red, green
    // and blue, and darker than 0x40.
    for (size_t i = 0; i < image->rgba.size(); i += 4) {
      if (image->rgba[i + 3] == 0) continue;
      ++inked;
      EXPECT_LT(image->rgba[i], 0x40);  // dark
      EXPECT_EQ(image->rgba[i], image->rgba[i + 1]);
      EXPECT_EQ(image->rgba[i], image->rgba[i + 2]);
    }
    // The bounds catch an image that is blank or filled in: of 484 pixels, more than 60 and fewer
    // than 242 must carry ink.
    EXPECT_GT(inked, 60u);
    EXPECT_LT(inked, 22u * 22u / 2);  // mostly transparent
    images[picture] = std::move(*image);
  }
  auto changed_from_base = [&](Picture picture) {
    size_t changed = 0;
    for (int y = 0; y < 22; ++y) {
      for (int x = 0; x < 22; ++x) {
        // Index of the pixel's alpha byte: x = 21, y = 0 gives 21 * 4 + 3 = 87. Comparing alpha is
        // enough to find the dots, because the loop above has already held each visible pixel to
        // one dark grey.
        const size_t i = static_cast<size_t>(y * 22 + x) * 4 + 3;
        if (images[picture].rgba[i] == images[Picture::Base].rgba[i]) continue;
        ++changed;
        // The top right quarter is x from 11 to 21 and y from 0 to 10. Each pixel outside it is
        // reported on its own, and counting continues.
        EXPECT_TRUE(x >= 11 && y < 11) << "changed outside the top right at " << x << "," << y;
      }
    }
    return changed;
  };
  const size_t update = changed_from_base(Picture::Update);
  const size_t attention = changed_from_base(Picture::Attention);
  EXPECT_GT(update, 10u);
  EXPECT_GT(attention, update);
}

TEST(TrayLook, PixmapsAreArgbInNetworkOrder) {
  // Two pixels in RGBA order. The first, 10 20 30 with alpha 40, becomes 40 10 20 30: alpha moves
  // to the front and the colours are not multiplied by it. The second is fully transparent and
  // still keeps its ff 00 80.
  const shell::Image image{2, 1, {0x10, 0x20, 0x30, 0x40, 0xff, 0x00, 0x80, 0x00}};
  EXPECT_EQ(shell::to_argb32(image), (std::vector<std::uint8_t>{0x40, 0x10, 0x20, 0x30, 0x00, 0xff, 0x00, 0x80}));
  EXPECT_FALSE(shell::decode_png(std::vector<std::uint8_t>{1, 2, 3}));
  // Half of a real PNG still begins with a valid signature, so this exercises the refusal of
  // incomplete data, where the three bytes above fail at the start.
  auto truncated = tray::png_of(Picture::Base);
  EXPECT_FALSE(shell::decode_png(truncated.first(truncated.size() / 2)));
}

// --------------------------------------------------------------------------------- the commands

TEST(TrayCommands, RefusedArgumentsLeaveTheStateAlone) {
  traytest::TrayApp app;
  const LaidOut installation(LaidOut::Updatable);
  const auto commands = tarvel::tray_commands(installation.executable());
  const auto& attention = command(commands, "set_tray_attention");
  const auto& update = command(commands, "set_tray_update_state");
  EXPECT_EQ(attention.run_on, shell::RunOn::Receiver);
  EXPECT_EQ(update.run_on, shell::RunOn::Worker);

  // These tests call run directly, so they make the argument check themselves first.
  ASSERT_TRUE(shell::check_args(attention, Json{{"waiting", 4}}));
  ASSERT_TRUE(attention.run(app, Json{{"waiting", 4}}));
  ASSERT_TRUE(update.run(app, Json{{"available", true}, {"version", "2.0.0"}}));
  // The state to be preserved differs from the default in its count, flag and version, so a
  // refused call that reset any of them would show up in the comparison below.
  const State before = tray::snapshot();
  ASSERT_EQ(before, (State{4, true, "2.0.0"}));

  // For the count: negative, fractional, text, null and missing. For the update: a flag that is
  // not a boolean, a missing flag, and a version that is not text.
  const std::pair<const shell::Command*, Json> refused[] = {
      {&attention, Json{{"waiting", -1}}},       {&attention, Json{{"waiting", 1.5}}},
      {&attention, Json{{"waiting", "2"}}},      {&attention, Json{{"waiting", nullptr}}},
      {&attention, Json::object()},              {&update, Json{{"available", "yes"}}},
      {&update, Json{{"version", "1.0.0"}}},     {&update, Json{{"available", true}, {"version", 5}}},
  };
  for (const auto& [cmd, args] : refused) {
    SCOPED_TRACE(cmd->name + " " + args.dump());
    // The refusal comes from check_args, before run is reached, and its message must name the
    // command so the page can tell which call was wrong.
    const auto checked = shell::check_args(*cmd, args);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("for command `" + cmd->name + "`"), std::string::npos) << checked.error();
  }
  EXPECT_EQ(tray::snapshot(), before);

  // A whole number written as a float is still a count; a null version is no version.
  ASSERT_TRUE(shell::check_args(attention, Json{{"waiting", 2.0}}));
  ASSERT_TRUE(attention.run(app, Json{{"waiting", 2.0}}));
  ASSERT_TRUE(shell::check_args(update, Json{{"available", true}, {"version", nullptr}}));
  ASSERT_TRUE(update.run(app, Json{{"available", true}, {"version", nullptr}}));
  EXPECT_EQ(tray::snapshot(), (State{2, true, std::nullopt}));
  // The tray state is read without an app and outlives this one, so each test that changes it puts
  // it back; otherwise the next test would start with these values.
  tray::set_attention(app, 0);
  tray::clear_update_indication(app);
  EXPECT_EQ(tray::snapshot(), State{});
}

// The version the page sends is shown in the tooltip, so only a version the updater itself would
// accept is taken, in its canonical form; anything else is refused and the state stays as it was.
TEST(TrayCommands, UpdateStateTakesOnlyAVersion) {
  traytest::TrayApp app;
  const LaidOut installation(LaidOut::Updatable);
  const auto commands = tarvel::tray_commands(installation.executable());
  const auto& update = command(commands, "set_tray_update_state");
  struct Case {
    Json version;
    std::optional<std::string> stored;  // none: stored as no version
    bool refused = false;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v0.24.0", "0.24.0"},
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {"9.9.9<b>x</b><a href=\"https://example.invalid\">", std::nullopt, true},
      {"<b>1.2.3</b>", std::nullopt, true},
      {"1.2.3&amp;", std::nullopt, true},
      {"1.2.3 ", std::nullopt, true},
      {"1.2", std::nullopt, true},
      {"01.2.3", std::nullopt, true},
      {"latest", std::nullopt, true},
      {"1.2.3\nupdate to v6.6.6 available", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.dump());
    // Each round starts from a known version. A refused row must leave 7.7.7 in place, and an
    // accepted one must replace it: \"v0.24.0\" ends as 0.24.0, and an empty version ends as none.
    // Without this, a value left by the previous row could pass for the right one.
    ASSERT_TRUE(update.run(app, Json{{"available", true}, {"version", "7.7.7"}}));
    const Json args{{"available", true}, {"version", c.version}};
    // Even the versions to be refused pass here, since they are text or null. The form of the
    // version is judged inside run, which is why the refusal is expected from there.
    ASSERT_TRUE(shell::check_args(update, args));
    const auto result = update.run(app, args);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "invalid args `version` for command `set_tray_update_state`: expected a version such as 1.2.3");
      EXPECT_EQ(tray::snapshot().update_version, "7.7.7") << "a refused version changed the state";
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(tray::snapshot().update_version, c.stored);
      EXPECT_TRUE(tray::snapshot().update_available);
    }
  }
  tray::clear_update_indication(app);
}

// set_tray_update_state asks the running program's installation whether it installs updates
// itself, with the same look-up install_update refuses with.
TEST(TrayCommands, UpdateStateAsksTheInstallationWhetherItInstallsUpdates) {
  traytest::TrayApp app;
  const LaidOut updatable(LaidOut::Updatable);
  const LaidOut package(LaidOut::Package);
  struct Case {
    const char* name;
    std::function<std::string()> executable;
    bool installable;
  };
  // The third row uses the real path of the running test program, which lies in neither layout and
  // so counts as not installing updates.
  const Case cases[] = {
      {"an updatable installation", updatable.executable(), true},
      {"a system package", package.executable(), false},
      {"the test program in its build tree", shell::executable_path, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto commands = tarvel::tray_commands(c.executable);
    const auto& update = command(commands, "set_tray_update_state");
    ASSERT_TRUE(update.run(app, Json{{"available", true}, {"version", "0.24.0"}}));
    EXPECT_EQ(tray::snapshot(), (State{0, true, "0.24.0", c.installable}));
    // Asks the updater directly about the same path, so the flag in the tray's state and the
    // updater's own answer cannot drift apart unnoticed.
    EXPECT_EQ(shell::update::can_install_updates(c.executable()).has_value(), c.installable);
  }
  tray::clear_update_indication(app);
}

// ----------------------------------------------------------------------- the icon on a private bus

class TrayOnBus : public ::testing::Test {
 protected:
  // The order matters. The bus comes first, then a host that owns the watcher's name, so the icon
  // finds it when created. The state left by earlier tests is cleared and the main loop pumped
  // before the icon exists, so that no apply still queued from the reset reaches the new icon.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok());
    host_.emplace(bus_.address());
    ASSERT_TRUE(host_->own());
    tray::set_attention(app_, 0);
    tray::clear_update_indication(app_);
    traytest::pump_for(20ms);
    auto created = tray::create(app_);
    ASSERT_TRUE(created) << created.error();
    // Registration travels over the bus and completes only while the main loop runs, so it has to
    // be waited for; the first entry then gives the bus name used for all later calls to the item.
    ASSERT_TRUE(traytest::pump_until([&] { return host_->registrations().size() == 1; }))
        << "the item never registered with the watcher";
    service_ = host_->registrations()[0]["service"].get<std::string>();
  }
  // gtest runs this before destroying the fixture's members, so the icon is removed while its bus,
  // host and app still exist, and the pump lets the removal finish.
  void TearDown() override {
    shell::remove_tray_icon(tray::kTrayId);
    traytest::pump_for(20ms);
  }

  // ToolTip is a structure of icon name, icon pixmaps, title and description; index 2 is the
  // title, which carries the whole text here.
  std::string tooltip() { return host_->property(service_, "ToolTip")[2].get<std::string>(); }
  // Each entry of IconPixmap is width, height and bytes. Exactly one 22 × 22 entry is expected;
  // anything else records a failure and returns an empty vector, which then also differs from
  // argb_of. The dump is cut to 200 characters because a single picture holds 1936 bytes.
  std::vector<std::uint8_t> pixmap() {
    const Json pixmaps = host_->property(service_, "IconPixmap");
    if (pixmaps.size() != 1 || pixmaps[0][0] != 22 || pixmaps[0][1] != 22) {
      ADD_FAILURE() << "unexpected pixmaps " << pixmaps.dump().substr(0, 200);
      return {};
    }
    return pixmaps[0][2].get<std::vector<std::uint8_t>>();
  }
  // Waits until the host reads `text` as the tooltip.
  bool tooltip_becomes(const std::string& text) {
    // Reads the property afresh on each try, so it sees what the item answers at that moment,
    // whether or not a signal arrived.
    return traytest::pump_until([&] { return tooltip() == text; });
  }

  // Members are destroyed in reverse order, so the app and the host go before the bus they use,
  // and the log capture covers them all. The host is optional because it needs the bus address,
  // which SetUp checks first.
  traytest::LogCapture log_;
  traytest::PrivateBus bus_;
  std::optional<standin::TrayHost> host_;
  traytest::TrayApp app_;
  std::string service_;
};

TEST_F(TrayOnBus, RegistersAndShowsTheBaseImageWithItsNameAsTooltip) {
  const Json registration = host_->registrations()[0];
  // The name follows the StatusNotifierItem convention of process id and then a further part; only
  // the process id is fixed here, and the next check compares the whole name with the icon's own.
  EXPECT_TRUE(service_.starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-")) << service_;
  EXPECT_EQ(service_, shell::find_tray_icon(tray::kTrayId)->bus_name());
  EXPECT_EQ(host_->property(service_, "ToolTip"), (Json{"", Json::array(), "Tarvel", ""}));
  EXPECT_EQ(pixmap(), argb_of(Picture::Base));
  // False tells a host that a left click should activate the item, not open its menu.
  EXPECT_EQ(host_->property(service_, "ItemIsMenu"), false);
  EXPECT_EQ(host_->property(service_, "Title"), "Tarvel");
  EXPECT_EQ(host_->property(service_, "Status"), "Active");
  EXPECT_EQ(host_->property(service_, "Category"), "ApplicationStatus");
  EXPECT_EQ(host_->property(service_, "Menu"), "/MenuBar");
  EXPECT_TRUE(log_.contains("tray: " + service_ + " registered with the StatusNotifierWatcher"));
}

// The page's commands, in the order a session would see them: each step's tooltip and image as
// the host reads them, and a NewToolTip or NewIcon signal for what changed.
TEST_F(TrayOnBus, StateChangesReachTheHostAsImageAndTooltip) {
  const LaidOut installation(LaidOut::Updatable);
  const auto commands = tarvel::tray_commands(installation.executable());
  struct Step {
    const char* command;
    Json args;
    const char* tooltip;
    Picture picture;
  };
  const Step steps[] = {
      {"set_tray_update_state", {{"available", true}, {"version", "1.2.3"}}, "Tarvel — update to v1.2.3 available",
       Picture::Update},
      {"set_tray_attention", {{"waiting", 3}}, "Tarvel — 3 sessions waiting on you · update to v1.2.3 available",
       Picture::Attention},
      {"set_tray_update_state", {{"available", true}, {"version", nullptr}},
       "Tarvel — 3 sessions waiting on you · update available", Picture::Attention},
      {"set_tray_attention", {{"waiting", 0}}, "Tarvel — update available", Picture::Update},
      // An empty version stores no version.
      {"set_tray_update_state", {{"available", true}, {"version", ""}}, "Tarvel — update available", Picture::Update},
      {"set_tray_update_state", {{"available", false}, {"version", "1.2.3"}}, "Tarvel", Picture::Base},
      {"set_tray_attention", {{"waiting", 2}}, "Tarvel — 2 sessions waiting on you", Picture::Attention},
      {"set_tray_attention", {{"waiting", 1}}, "Tarvel — 1 session waiting on you", Picture::Attention},
      {"set_tray_attention", {{"waiting", 0}}, "Tarvel", Picture::Base},
  };
  // The picture of the previous step, starting with the base image SetUp leaves. A NewIcon signal
  // is demanded only when the picture differs from it: going from Update to Attention needs one,
  // while two Attention steps in a row do not.
  Picture shown = Picture::Base;
  for (const auto& step : steps) {
    const std::string want = step.tooltip;
    SCOPED_TRACE(std::string(step.command) + " " + step.args.dump());
    // Counted before the command: its signals may arrive before it returns.
    const int icons_before = host_->signal_count("NewIcon");
    const int tips_before = host_->signal_count("NewToolTip");
    const auto& cmd = command(commands, step.command);
    ASSERT_TRUE(shell::check_args(cmd, step.args));
    ASSERT_TRUE(cmd.run(app_, step.args));
    // The tooltip can already match for two reasons: the step does not change it, as when an empty
    // version follows a null one, or the change has already been applied. There is then nothing to
    // wait for, so the loop is pumped for a fixed time before the image is read.
    if (want != tooltip()) {
      ASSERT_TRUE(tooltip_becomes(want)) << "tooltip stayed " << tooltip();
      EXPECT_TRUE(traytest::pump_until([&] { return host_->signal_count("NewToolTip") > tips_before; }));
    } else {
      traytest::pump_for(50ms);
    }
    EXPECT_EQ(pixmap(), argb_of(step.picture));
    if (step.picture != shown) {
      EXPECT_TRUE(traytest::pump_until([&] { return host_->signal_count("NewIcon") > icons_before; }));
    }
    shown = step.picture;
  }
}

// Some hosts read the tooltip as markup: what the icon is given reaches them as text, with &, <
// and > escaped, while the icon itself keeps the text it was given.
TEST_F(TrayOnBus, TheHostGetsTheTooltipWithMarkupEscaped) {
  const auto icon = shell::find_tray_icon(tray::kTrayId);
  ASSERT_TRUE(icon);
  struct Case {
    const char* given;
    const char* read;
  };
  // Escaping is applied to whatever text is given, even if it looks escaped already: &amp; becomes
  // &amp;amp;, so a host that reads markup shows the original characters. Double quotes stay as
  // they are, and text without the three characters is unchanged.
  const Case cases[] = {
      {"Tarvel — update to v9.9.9<b>x</b> available", "Tarvel — update to v9.9.9&lt;b&gt;x&lt;/b&gt; available"},
      {"<a href=\"https://example.invalid\">here</a>", "&lt;a href=\"https://example.invalid\"&gt;here&lt;/a&gt;"},
      {"Tom & Jerry &amp; co", "Tom &amp; Jerry &amp;amp; co"},
      {"Tarvel — 2 sessions waiting on you · update available", "Tarvel — 2 sessions waiting on you · update available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Sets the text on the icon directly, going round the tray state, whose version check would
    // refuse such a string.
    icon->set_appearance(std::nullopt, c.given);
    EXPECT_TRUE(tooltip_becomes(c.read)) << "the host read " << tooltip();
    EXPECT_EQ(icon->tooltip(), c.given);
  }
}

// A system package is told of an update it gets from the package manager: the tooltip says so and
// the image carries the update's dot.
TEST_F(TrayOnBus, APackageInstallationsTooltipNamesThePackageManager) {
  const LaidOut package(LaidOut::Package);
  const auto commands = tarvel::tray_commands(package.executable());
  const auto& update = command(commands, "set_tray_update_state");
  struct Step {
    Json args;
    const char* tooltip;
    Picture picture;
  };
  // The wording about the package manager belongs to an available update; once none is available,
  // the last step expects the plain name and base image again.
  const Step steps[] = {
      {{{"available", true}, {"version", "0.24.0"}}, "Tarvel — update to v0.24.0 available through your package manager",
       Picture::Update},
      {{{"available", true}, {"version", nullptr}}, "Tarvel — update available through your package manager",
       Picture::Update},
      {{{"available", false}, {"version", nullptr}}, "Tarvel", Picture::Base},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.dump());
    ASSERT_TRUE(update.run(app_, step.args));
    ASSERT_TRUE(tooltip_becomes(step.tooltip)) << "tooltip stayed " << tooltip();
    EXPECT_EQ(pixmap(), argb_of(step.picture));
  }
}

TEST_F(TrayOnBus, LeftClickTogglesTheWindowAndOtherClicksDoNot) {
  ASSERT_TRUE(app_.visible());
  host_->activate(service_, 10, 20);
  ASSERT_TRUE(traytest::pump_until([&] { return !app_.visible(); })) << "a left click on a shown window hides it";
  host_->activate(service_, 10, 20);
  ASSERT_TRUE(traytest::pump_until([&] { return app_.visible(); })) << "a second left click shows it again";
  // One call each shows that a click acts once, which visibility alone could not tell.
  EXPECT_EQ(app_.shows(), 1);
  EXPECT_EQ(app_.hides(), 1);

  host_->secondary_activate(service_);
  host_->context_menu(service_);
  // The absence of a reaction cannot be waited for, so the loop gets a fixed time in which a wrong
  // toggle would show.
  traytest::pump_for(100ms);
  EXPECT_TRUE(app_.visible());
  EXPECT_EQ(app_.shows(), 1);
  EXPECT_EQ(app_.hides(), 1);
}

// Only a single left click, on release, counts; a window whose visibility cannot be told is
// shown; without a window nothing happens.
TEST_F(TrayOnBus, ClickRuleAndWindowLookUp) {
  using shell::TrayButton;
  struct Case {
    shell::TrayClick click;
    bool toggles;
  };
  // A click is its button, whether it is the release, and whether it is a double click.
  const Case cases[] = {
      {{TrayButton::Left, true, false}, true},    {{TrayButton::Left, false, false}, false},
      {{TrayButton::Left, true, true}, false},    {{TrayButton::Right, true, false}, false},
      {{TrayButton::Middle, true, false}, false},
  };
  for (const auto& c : cases) {
    // Compared with the state before each click, because the first row hides the window and the
    // remaining four must leave it hidden.
    const bool before = app_.visible();
    tray::on_click(app_, c.click);
    traytest::pump_for(20ms);
    EXPECT_EQ(app_.visible() != before, c.toggles) << static_cast<int>(c.click.button) << c.click.released
                                                   << c.click.double_click;
  }

  // Makes the window visible again after the loop, so a click that trusted its visibility would
  // hide it; with the visibility unknown it must be shown instead. The count is taken after this
  // setup, so only the click can raise it.
  app_.set_visible(true);
  app_.set_visibility_known(false);
  const int shows = app_.shows();
  // A default click stands for a single left release, since it is expected to act.
  tray::on_click(app_, {});
  ASSERT_TRUE(traytest::pump_until([&] { return app_.shows() == shows + 1; })) << "unknown visibility: shown";

  app_.set_visibility_known(true);
  app_.set_window(false);
  const int hides = app_.hides();
  tray::on_click(app_, {});
  traytest::pump_for(20ms);
  EXPECT_EQ(app_.hides(), hides);
  EXPECT_EQ(app_.shows(), shows + 1);
}

TEST_F(TrayOnBus, MenuListsItsItemsInOrderAndEachActs) {
  // In the dbusmenu protocol the root has id 0 and marks its children as a submenu; the items
  // themselves must have no children.
  const Json menu = host_->menu(service_);
  EXPECT_EQ(menu["id"], 0);
  EXPECT_EQ(menu["props"]["children-display"], "submenu");
  std::vector<std::string> seen;
  for (const auto& child : menu["children"]) {
    // An ordinary item may leave out its type, so a missing one is read as not a separator, and a
    // missing label shows as \"?\" in the comparison.
    seen.push_back(child["props"].value("type", "") == "separator" ? std::string("---")
                                                                      : child["props"].value("label", "?"));
    EXPECT_TRUE(child["children"].empty());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Show Tarvel", "Hide", "---", "Quit Tarvel"}));

  host_->click(service_, "Hide");
  ASSERT_TRUE(traytest::pump_until([&] { return !app_.visible(); }));
  host_->click(service_, "Show Tarvel");
  ASSERT_TRUE(traytest::pump_until([&] { return app_.visible(); }));
  // Checked just before Quit, so the exit code that follows can only come from that item.
  EXPECT_FALSE(app_.exit_code());
  host_->click(service_, "Quit Tarvel");
  ASSERT_TRUE(traytest::pump_until([&] { return app_.exit_code().has_value(); }));
  EXPECT_EQ(*app_.exit_code(), 0);

  // An item id the menu does not have does nothing.
  tray::on_menu(app_, "settings");
  traytest::pump_for(20ms);
  EXPECT_EQ(app_.shows(), 1);
  EXPECT_EQ(app_.hides(), 1);
}

// A host that asks the item to show its menu itself (ContextMenu) gets the same menu as a popup.
TEST_F(TrayOnBus, ContextMenuPopsUpTheSameMenu) {
  g_setenv("NO_AT_BRIDGE", "1", TRUE);  // no accessibility bus on the private bus
  // Unlike gtk_init, this returns false when no display can be opened, which lets the test be
  // skipped where it would otherwise end the process.
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  host_->context_menu(service_, 40, 40);
  GtkMenu* shown = nullptr;
  ASSERT_TRUE(traytest::pump_until([&] {
    // GTK puts a popup menu inside a toplevel window of its own, so the menu is looked for as the
    // child of each toplevel. It must be mapped, because a menu that exists but has not been shown
    // would match as well. The list belongs to the caller, the windows in it do not, so only the
    // list is freed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
      if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) shown = GTK_MENU(child);
    }
    g_list_free(windows);
    return shown != nullptr;
  })) << "no menu popped up";
  std::vector<std::string> labels;
  GList* items = gtk_container_get_children(GTK_CONTAINER(shown));
  GtkMenuItem* hide = nullptr;
  for (GList* i = items; i; i = i->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
      labels.emplace_back("---");
      continue;
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
    labels.emplace_back(label ? label : "?");
    if (labels.back() == "Hide") hide = GTK_MENU_ITEM(i->data);
  }
  g_list_free(items);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Tarvel", "Hide", "---", "Quit Tarvel"}));
  EXPECT_TRUE(app_.visible()) << "a right click only opens the menu";
  ASSERT_NE(hide, nullptr);
  // Closes the popup first, then fires the item's activate handler, without needing pointer events
  // on the display.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown));
  gtk_menu_item_activate(hide);
  EXPECT_TRUE(traytest::pump_until([&] { return !app_.visible(); }));
}

TEST_F(TrayOnBus, RegistersAgainWhenTheWatcherComesBack) {
  host_->release();
  // Waits until the item has noticed the loss; if the name were taken again at once, the test
  // could not tell a new registration from one that was never dropped.
  ASSERT_TRUE(log_.wait_for("tray: the StatusNotifierWatcher left"));
  ASSERT_TRUE(host_->own());
  // The same host object keeps its earlier entry, so coming back makes two. The other host below
  // has a list of its own and expects one.
  ASSERT_TRUE(traytest::pump_until([&] { return host_->registrations().size() == 2; }));
  EXPECT_EQ(host_->registrations()[1]["service"], service_);

  // A different host process taking over the name gets the item too.
  host_->release();
  standin::TrayHost other(bus_.address());
  ASSERT_TRUE(other.own());
  ASSERT_TRUE(traytest::pump_until([&] { return other.registrations().size() == 1; }));
  EXPECT_EQ(other.registrations()[0]["service"], service_);
  EXPECT_EQ(other.property(service_, "ToolTip")[2], "Tarvel");
}

// No tray host yet: creating the icon succeeds with a warning, state changes are kept, and a host
// that starts later sees the current state.
TEST(TrayWithoutHost, WaitsForAWatcherAndShowsTheStateItMissed) {
  traytest::LogCapture log;
  traytest::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  traytest::TrayApp app;
  tray::set_attention(app, 0);
  tray::clear_update_indication(app);
  auto created = tray::create(app);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(log.wait_for("tray: no StatusNotifierWatcher on the session bus"));

  tray::set_attention(app, 2);
  const auto icon = shell::find_tray_icon(tray::kTrayId);
  // With no host to ask, the icon's own tooltip is read. Waiting for it shows that the change was
  // applied before any host existed.
  ASSERT_TRUE(traytest::pump_until([&] { return icon->tooltip() == "Tarvel — 2 sessions waiting on you"; }));

  standin::TrayHost host(bus.address());
  ASSERT_TRUE(host.own());
  ASSERT_TRUE(traytest::pump_until([&] { return host.registrations().size() == 1; }));
  const std::string service = host.registrations()[0]["service"].get<std::string>();
  // Read straight after registration, without a further state change, so the values must come from
  // what the icon has kept.
  EXPECT_EQ(host.property(service, "ToolTip")[2], "Tarvel — 2 sessions waiting on you");
  EXPECT_EQ(host.property(service, "IconPixmap")[0][2].get<std::vector<std::uint8_t>>(), argb_of(Picture::Attention));
  tray::set_attention(app, 0);
  shell::remove_tray_icon(tray::kTrayId);
  traytest::pump_for(20ms);
}

// Before the icon exists a state change is only kept; it shows with the next change after.
TEST(TrayWithoutHost, StateChangedBeforeTheIconShowsOnTheNextApply) {
  traytest::PrivateBus bus;
  traytest::TrayApp app;
  // Makes sure no icon from an earlier test is there to receive the change below.
  shell::remove_tray_icon(tray::kTrayId);
  ASSERT_TRUE(tray::set_update_state(app, true, "3.0.0", true));
  traytest::pump_for(20ms);
  EXPECT_EQ(tray::snapshot(), (State{0, true, "3.0.0"}));
  ASSERT_TRUE(tray::create(app));
  const auto icon = shell::find_tray_icon(tray::kTrayId);
  // Creating the icon does not apply the stored state: it starts with the plain name although an
  // update is already recorded.
  EXPECT_EQ(icon->tooltip(), "Tarvel");
  tray::set_attention(app, 1);
  // An apply builds the text from the whole state, so changing only the count also brings out the
  // version stored earlier.
  EXPECT_TRUE(traytest::pump_until(
      [&] { return icon->tooltip() == "Tarvel — 1 session waiting on you · update to v3.0.0 available"; }));
  tray::set_attention(app, 0);
  tray::clear_update_indication(app);
  shell::remove_tray_icon(tray::kTrayId);
  traytest::pump_for(20ms);
}

// Applies from several threads at once end with the latest state shown, whatever their order.
TEST_F(TrayOnBus, ConcurrentChangesEndWithTheLatestState) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        // Threads 1 and 3 write the update, 0 and 2 the count, so each part of the state has two
        // competing writers as well as a concurrent writer of the other part.
        if (t % 2) {
          ASSERT_TRUE(tray::set_update_state(app_, i % 2 == 0, "1.0." + std::to_string(i), true));
        } else {
          tray::set_attention(app_, static_cast<std::uint64_t>(i));
        }
      }
    });
  }
  // The main loop is not pumped during the joins, so the setters must return without waiting for
  // it. Joining first also makes the two changes below the last ones made.
  for (auto& th : threads) th.join();
  ASSERT_TRUE(tray::set_update_state(app_, true, "9.9.9", true));
  tray::set_attention(app_, 5);
  EXPECT_TRUE(tooltip_becomes("Tarvel — 5 sessions waiting on you · update to v9.9.9 available"));
  // Reaching the text once is not enough, since an older apply still queued could replace it; the
  // loop runs on before the tooltip and image are read again.
  traytest::pump_for(50ms);
  EXPECT_EQ(tooltip(), "Tarvel — 5 sessions waiting on you · update to v9.9.9 available");
  EXPECT_EQ(pixmap(), argb_of(Picture::Attention));
}

}  // namespace
