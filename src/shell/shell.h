#pragma once
// The window shell: one window with an embedded page, a command bridge, events to the page,
// single instance, link schemes and an event loop. Nothing here knows about the application.
#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/assets.h"
#include "shell/commands.h"

namespace shell {

class DeepLinks;
class Autostart;

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool centred = true;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool file_drop = true;
};

struct Config {
  std::string product_name;
  std::string version;     // "major.minor.patch"
  std::string identifier;  // reverse-DNS application id
  // Windows: the CLSID ("{…}") of the class that takes clicks on the program's toasts once they
  // have left the screen; empty for none.
  std::string notification_activator;
  WindowConfig window;
  std::string content_security_policy;
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> link_schemes;
  // Events the page keeps while nothing listens to them, for its first listener: what must reach
  // the page even when it arrives before the page has subscribed (a link the program was started
  // with).
  std::vector<std::string> held_events;
  // The shell operations ("shell:window.hide") the page may call; every other one is refused.
  std::set<std::string> allowed_operations;
  // Test builds on Windows: start without the window and the web view, the page's bridge being
  // lines of JSON on standard input and output (src/shell/win32/windowless_app.h). Ignored
  // elsewhere.
  bool windowless = false;
};

struct HandOver;
class App;

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using SecondInstanceHandler = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
using ExitHandler = std::function<void(App&)>;

class Builder {
 public:
  Builder& single_instance(SecondInstanceHandler handler);
  Builder& setup(SetupHook hook);
  Builder& command(Command command);
  template <typename T>
  Builder& manage(std::shared_ptr<T> state) {
    managed_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }

  // Claims the single instance (a second launch hands over and the process ends with 0 here),
  // creates the window from `config`, then runs the set-up hook.
  std::expected<std::unique_ptr<App>, std::string> build(Config config);

 private:
  SecondInstanceHandler second_instance_;
  SetupHook setup_;
  CommandTable commands_;
  std::unordered_map<std::type_index, std::any> managed_;
};

class App {
 public:
  virtual ~App() = default;

  // --- callable from any thread
  // Queues an event for the page; delivered in order on the main loop.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // As emit, for a payload that is already JSON text (valid JSON written by a serializer, kept
  // byte for byte, so an object keeps its key order; the page may receive it as script).
  virtual void emit_json(std::string_view event, std::string payload_json) {
    emit(event, Json::parse(payload_json));
  }
  virtual void post(std::function<void()> fn) = 0;
  virtual void show_window(std::string_view label) = 0;  // visible, then focused
  virtual void hide_window(std::string_view label) = 0;
  // Ends the event loop with `code`; the exit handler of run() then runs.
  virtual void exit(int code) = 0;
  // Ends the event loop like exit(0); once the exit handler has run and this instance has given
  // up its single-instance claim, starts `program` (with no arguments) to take its place.
  virtual void relaunch(std::string program) = 0;

  template <typename T>
  std::shared_ptr<T> state() const {
    const auto it = managed_.find(std::type_index(typeid(T)));
    return it == managed_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
  }
  virtual const Config& config() const = 0;
  virtual DeepLinks& deep_links() = 0;
  virtual Autostart& autostart() = 0;
  // The application's own folder in the user's data folder (<data>/<identifier>).
  virtual std::string data_folder() const = 0;

  // --- main thread only
  virtual bool has_window(std::string_view label) const = 0;
  // Whether the window is shown; none when it is missing or the shell cannot tell.
  virtual std::optional<bool> is_window_visible(std::string_view label) const {
    (void)label;
    return std::nullopt;
  }
  // `handler` decides on a close request of the window: true keeps the window open.
  virtual void on_close_requested(std::string_view label, std::function<bool()> handler) = 0;
  // Runs the event loop until exit(); `on_exit` runs on the main thread as the loop ends.
  virtual int run(ExitHandler on_exit) = 0;

 protected:
  std::unordered_map<std::type_index, std::any> managed_;
  friend class Builder;
};

// Records the main thread and the launch arguments, and clears what must not leak into a normal
// run (remote inspector variables) unless the build allows automation. Call first in main().
void prepare_process(int argc, char** argv);

// The program's own argument list, program path first.
const std::vector<std::string>& launch_arguments();

// The absolute path of the running executable.
std::string executable_path();

// The path that starts this installation, for what starts it later (login autostart, link
// handlers): for an updatable installation its `current` link, so an update is followed.
std::string launch_path();

// The folder of the files shipped with the program at `executable` (a resolved path): on Linux
// the version folder of an updatable installation or <prefix>/lib/<program> of a package, on
// Windows the executable's own folder; none when there is no such folder, as in a build tree.
std::optional<std::string> resource_folder_of(const std::string& executable);

}  // namespace shell
