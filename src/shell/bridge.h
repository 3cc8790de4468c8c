#pragma once
// The native end of the page's bridge, the same on every platform: takes a message only from the
// page (its own origin, and the run's key that only the page's top frame holds), decodes the call,
// refuses what the permission table does not grant, runs the command where it must run and
// answers the page once.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/commands.h"

namespace shell {

class App;
struct Config;

// One answer to one call: the JSON text of the result (an object keeps the key order the native
// side wrote), or the error's message. Called exactly once, on the main thread.
using BridgeAnswer = std::function<void(std::expected<std::string, std::string>)>;

class Bridge {
 public:
  // `commands` are the application's, `operations` the shell's own ("shell:…"); both outlive the
  // bridge, as does `app`.
  Bridge(App& app, const Config& config, const CommandTable& commands, const CommandTable& operations);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The run's secret the page's bridge script carries in every call.
  const std::string& key() const;

  // Main thread: `text` is what the page's script posted, `from_page` whether the sender is the
  // page's own origin. Large messages are parsed on a thread of their own; calls still run in the
  // order they came. `answer` is called once whatever happens (a failure of the bridge itself is
  // logged as "bridge message failed: …" and answered with its message), and let go of on the
  // main thread once it has been.
  void receive(std::string text, bool from_page, BridgeAnswer answer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The refusal of a message that did not come from the page.
inline constexpr const char* kForeignCallError = "bridge calls are only accepted from the application's page";

}  // namespace shell
