#pragma once
// The shell's own operations offered to the page ("shell:<facility>.<operation>"): those that are
// the same on every platform are added here; each backend adds its window's, its dialogs' and its
// opener's (window_operations.h of the platform).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands.h"

namespace shell {

class HttpClient;
class Autostart;
class DeepLinks;
struct Config;

struct OperationHost {
  const Config& config;
  std::function<void(std::string_view event, const Json& payload)> emit;
  HttpClient& http;
  Autostart& autostart;
  DeepLinks& deep_links;
  std::string data_folder;  // the application's own folder in the user's data folder
};

void add_operations(CommandTable& table, const OperationHost& host);

// Adds operations to a table under their "shell:" names: `sync` ones answer on the receiving
// thread, `async` ones through their responder.
struct OperationRegistrar {
  using Sync = std::function<CommandResult(const Json&)>;
  using Async = std::function<void(Json, Responder)>;
  CommandTable& table;
  void sync(std::string name, std::vector<ArgSpec> args, Sync run);
  void async(std::string name, std::vector<ArgSpec> args, Async run);
};

// The page's dialogs as a backend shows them, modal to its window: each calls `done` once with
// the answer (null, a path, or an array of paths) when the dialog is dismissed.
using DialogDone = std::function<void(Json result)>;
using ShowDialog = std::function<void(const Json& args, DialogDone done)>;
struct DialogBackend {
  ShowDialog message;  // message, title?, kind? ("info", "warning", "error")
  ShowDialog open;     // title?, directory?, multiple?, defaultPath?
  ShowDialog save;     // title?, defaultPath?
};
void add_dialog_operations(CommandTable& table, DialogBackend dialogs);

// A dialog's arguments as the backends read them: a string (else `fallback`), a flag (else false).
std::string string_arg(const Json& args, const char* key, const char* fallback = "");
bool flag_arg(const Json& args, const char* key);

// A store file name the page may use: a plain name inside the data folder (no separator of any
// platform, no stream name).
bool valid_store_name(std::string_view name);

// Per platform: hands memory the allocator keeps free back to the system, where it can.
void release_free_memory();

}  // namespace shell
