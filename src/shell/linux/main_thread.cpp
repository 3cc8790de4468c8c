#include "shell/main_thread.h"

#include <glib.h>

#include <exception>
#include <thread>

#include "shell/log.h"

namespace shell {
namespace {
// Made on first use: mark_main_thread() may run while other files' statics are made (tests mark
// theirs from a static initializer), before a namespace-scope id would have been.
std::thread::id& main_id() {
  static std::thread::id id;
  return id;
}

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    log::error("shell", "posted task failed: {}", e.what());
  } catch (...) {
    log::error("shell", "posted task failed");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { main_id() = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_id(); }

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

bool run_main_once() { return g_main_context_iteration(nullptr, FALSE) != FALSE; }

}  // namespace shell
