#pragma once
// The shell's own operations offered to the page ("shell:<facility>.<operation>").
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/commands.h"

namespace shell {

class HttpClient;
class Autostart;
class DeepLinks;
struct Config;

struct OperationHost {
  const Config& config;
  std::function<GtkWindow*()> window;  // the main window
  std::function<void(std::string_view event, const Json& payload)> emit;
  HttpClient& http;
  Autostart& autostart;
  DeepLinks& deep_links;
  std::string data_folder;  // the application's own folder in the user's data folder
};

void add_operations(CommandTable& table, const OperationHost& host);

// A store file name the page may use: a plain name inside the data folder.
bool valid_store_name(std::string_view name);

}  // namespace shell
