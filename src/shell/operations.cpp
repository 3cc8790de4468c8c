#include "shell/operations.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/autostart.h"
#include "shell/base64.h"
#include "shell/deep_links.h"
#include "shell/http.h"
#include "shell/log.h"
#include "shell/paths.h"
#include "shell/shell.h"
#include "shell/store.h"

namespace shell {
namespace {

Json headers_json(const HeaderList& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

void add_app_and_events(OperationRegistrar& r, const OperationHost& h) {
  r.sync("app.version", {}, [&c = h.config](const Json&) { return Json(c.version); });
  r.sync("app.name", {}, [&c = h.config](const Json&) { return Json(c.product_name); });
  r.sync("app.identifier", {}, [&c = h.config](const Json&) { return Json(c.identifier); });
  r.sync("event.emit", {{"event", ArgType::String}, {"payload", ArgType::Any, false}}, [emit = h.emit](const Json& a) {
    emit(a["event"].get<std::string>(), a.value("payload", Json()));
    return Json();
  });
  r.sync("event.emit_to",
         {{"target", ArgType::String}, {"event", ArgType::String}, {"payload", ArgType::Any, false}},
         [emit = h.emit, label = h.config.window.label](const Json& a) {
           if (a["target"] == label) emit(a["event"].get<std::string>(), a.value("payload", Json()));
           return Json();
         });
  r.sync("deep_link.get_current", {}, [&links = h.deep_links](const Json&) {
    const auto link = links.current();
    return link ? Json(*link) : Json();
  });
  r.sync("page.painted", {}, [](const Json&) {
    log::debug("shell::page", "first paint");
    return Json();
  });
}

void add_http(OperationRegistrar& r, HttpClient& http) {
  r.sync("http.fetch",
         {{"method", ArgType::String}, {"url", ArgType::String}, {"headers", ArgType::Array, false},
          {"body", ArgType::String, false}},
         [&http](const Json& a) -> CommandResult {
           HttpRequest request;
           request.method = a["method"].get<std::string>();
           request.url = a["url"].get<std::string>();
           for (const auto& pair : a.value("headers", Json::array())) {
             if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
               return std::unexpected(std::string("headers must be [name, value] pairs of strings"));
             }
             request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
           }
           if (a.contains("body") && a["body"].is_string()) request.body = base64_decode(a["body"].get<std::string>());
           auto id = http.start(std::move(request));
           if (!id) return std::unexpected(id.error());
           return Json(*id);
         });
  r.async("http.fetch_send", {{"rid", ArgType::NonNegativeInteger}}, [&http](const Json& a, Responder respond) {
    http.head(a["rid"].get<uint64_t>(), [respond](std::expected<HttpHead, std::string> head) {
      if (!head) return respond(std::unexpected(head.error()));
      respond(Json{{"status", head->status},
                   {"statusText", head->status_text},
                   {"url", head->url},
                   {"headers", headers_json(head->headers)}});
    });
  });
  r.async("http.fetch_read_body", {{"rid", ArgType::NonNegativeInteger}}, [&http](const Json& a, Responder respond) {
    http.read(a["rid"].get<uint64_t>(), [respond](std::expected<HttpChunk, std::string> chunk) {
      if (!chunk) return respond(std::unexpected(chunk.error()));
      respond(Json{{"data", base64_encode(chunk->data)}, {"done", chunk->done}});
    });
  });
  for (const char* name : {"http.fetch_cancel", "http.fetch_cancel_body"}) {
    r.sync(name, {{"rid", ArgType::NonNegativeInteger}}, [&http](const Json& a) {
      http.cancel(a["rid"].get<uint64_t>());
      return Json();
    });
  }
  r.sync("resources.close", {{"rid", ArgType::NonNegativeInteger}}, [&http](const Json& a) {
    http.close(a["rid"].get<uint64_t>());
    return Json();
  });
}

// Store operations run one at a time, in the order the page sent them, on a thread of their own:
// reading or writing a large settings file then never holds up the window.
class StoreThread {
 public:
  StoreThread() : thread_([this] { work(); }) { thread_.detach(); }  // lives as long as the process
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;
  void push(std::function<void()> task) {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
    wake_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      // A settings write of megabytes leaves as much freed behind; give it back to the system
      // now rather than hold it until the next one.
      task = nullptr;
      release_free_memory();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

void add_store(OperationRegistrar& r, const std::string& folder) {
  using StoreFn = std::function<CommandResult(Store&, Json&)>;
  // Never destroyed: its thread may still be answering a call while the program ends.
  auto thread = std::shared_ptr<StoreThread>(new StoreThread, [](StoreThread*) {});
  auto op = [&r, folder, thread](std::string name, std::vector<ArgSpec> extra, StoreFn fn) {
    extra.insert(extra.begin(), ArgSpec{"path", ArgType::String});
    r.async("store." + std::move(name), std::move(extra), [folder, thread, fn = std::move(fn)](Json a, Responder respond) {
      const auto name = a["path"].get<std::string>();
      if (!valid_store_name(name)) return respond(std::unexpected("invalid store file name: " + name));
      thread->push([folder, fn, a = std::move(a), name, respond = std::move(respond)]() mutable {
        try {
          respond(fn(*Store::open(folder + "/" + name), a));
        } catch (const std::exception& e) {
          respond(std::unexpected(std::string(e.what())));
        }
      });
    });
  };
  const ArgSpec key{"key", ArgType::String};
  op("load", {}, [](Store&, Json&) -> CommandResult { return Json(); });
  op("get", {key}, [](Store& s, Json& a) -> CommandResult { return s.get(a["key"].get<std::string>()); });
  op("has", {key}, [](Store& s, Json& a) -> CommandResult { return s.has(a["key"].get<std::string>()); });
  op("set", {key, {"value", ArgType::Any, false}}, [](Store& s, Json& a) -> CommandResult {
    const auto value = a.find("value");
    s.set(a["key"].get<std::string>(), value == a.end() ? Json() : std::move(*value));
    return Json();
  });
  op("delete", {key}, [](Store& s, Json& a) -> CommandResult { return s.erase(a["key"].get<std::string>()); });
  for (const char* name : {"clear", "reset"}) {
    op(name, {}, [](Store& s, const Json&) -> CommandResult {
      s.clear();
      return Json();
    });
  }
  op("keys", {}, [](Store& s, const Json&) -> CommandResult {
    const Json all = s.snapshot();
    Json out = Json::array();
    for (const auto& [k, v] : all.items()) out.push_back(k);
    return out;
  });
  op("values", {}, [](Store& s, const Json&) -> CommandResult {
    const Json all = s.snapshot();
    Json out = Json::array();
    for (const auto& [k, v] : all.items()) out.push_back(v);
    return out;
  });
  op("entries", {}, [](Store& s, const Json&) -> CommandResult {
    const Json all = s.snapshot();
    Json out = Json::array();
    for (const auto& [k, v] : all.items()) out.push_back(Json::array({k, v}));
    return out;
  });
  op("length", {}, [](Store& s, const Json&) -> CommandResult { return s.snapshot().size(); });
  op("reload", {}, [](Store& s, const Json&) { return null_result(s.reload()); });
  op("save", {}, [](Store& s, const Json&) -> CommandResult {
    if (auto ok = s.save(); !ok) return std::unexpected("save " + s.path() + ": " + ok.error());
    return Json();
  });
}

void add_paths(OperationRegistrar& r, const OperationHost& h) {
  r.sync("path.resolve_directory", {{"directory", ArgType::String}},
         [app_data = h.data_folder](const Json& a) -> CommandResult {
           const auto name = a["directory"].get<std::string>();
           if (name == "appData") return Json(app_data);
           if (auto folder = user_folder(name)) return Json(std::move(*folder));
           return std::unexpected("unknown directory: " + name);
  });
  auto parts_of = [](const Json& a) {
    std::vector<std::string> parts;
    for (const auto& p : a["parts"]) {
      if (p.is_string()) parts.push_back(p.get<std::string>());
    }
    return parts;
  };
  r.sync("path.join", {{"parts", ArgType::Array}}, [parts_of](const Json& a) { return Json(paths::join(parts_of(a))); });
  r.sync("path.resolve", {{"parts", ArgType::Array}}, [parts_of](const Json& a) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return Json(paths::resolve(parts_of(a), ec ? std::string("/") : cwd.string()));
  });
  const ArgSpec path{"path", ArgType::String};
  r.sync("path.basename", {path}, [](const Json& a) { return Json(paths::basename(a["path"].get<std::string>())); });
  r.sync("path.dirname", {path}, [](const Json& a) { return Json(paths::dirname(a["path"].get<std::string>())); });
  r.sync("path.extname", {path}, [](const Json& a) { return Json(paths::extname(a["path"].get<std::string>())); });
  r.sync("path.normalize", {path}, [](const Json& a) { return Json(paths::normalize(a["path"].get<std::string>())); });
  r.sync("path.is_absolute", {path}, [](const Json& a) { return Json(paths::is_absolute(a["path"].get<std::string>())); });
}

void add_autostart(OperationRegistrar& r, Autostart& autostart) {
  r.sync("autostart.enable", {}, [&autostart](const Json&) { return null_result(autostart.enable()); });
  r.sync("autostart.disable", {}, [&autostart](const Json&) { return null_result(autostart.disable()); });
  r.sync("autostart.is_enabled", {}, [&autostart](const Json&) -> CommandResult {
    auto on = autostart.is_enabled();
    if (!on) return std::unexpected(on.error());
    return Json(*on);
  });
}

}  // namespace

void OperationRegistrar::sync(std::string name, std::vector<ArgSpec> args, Sync run) {
  table.add(Command{"shell:" + std::move(name), std::move(args),
                    [run = std::move(run)](App&, const Json& a) { return run(a); }, RunOn::Receiver});
}

void OperationRegistrar::async(std::string name, std::vector<ArgSpec> args, Async run) {
  Command c{"shell:" + std::move(name), std::move(args), nullptr, RunOn::Receiver};
  c.run_async = [run = std::move(run)](App&, Json a, Responder r) { run(std::move(a), std::move(r)); };
  table.add(std::move(c));
}

void add_dialog_operations(CommandTable& table, DialogBackend dialogs) {
  OperationRegistrar r{table};
  auto answer_with = [](const ShowDialog& show) {
    return [show](const Json& a, Responder respond) { show(a, [respond](Json result) { respond(std::move(result)); }); };
  };
  r.async("dialog.message",
          {{"message", ArgType::String}, {"title", ArgType::String, false}, {"kind", ArgType::String, false}},
          answer_with(dialogs.message));
  r.async("dialog.open",
          {{"title", ArgType::String, false}, {"directory", ArgType::Boolean, false},
           {"multiple", ArgType::Boolean, false}, {"defaultPath", ArgType::String, false}},
          answer_with(dialogs.open));
  r.async("dialog.save", {{"title", ArgType::String, false}, {"defaultPath", ArgType::String, false}},
          answer_with(dialogs.save));
}

std::string string_arg(const Json& args, const char* key, const char* fallback) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

bool valid_store_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find(':') == std::string_view::npos && name.find('\0') == std::string_view::npos && name.size() <= 255;
}

void add_operations(CommandTable& table, const OperationHost& host) {
  OperationRegistrar r{table};
  add_app_and_events(r, host);
  add_http(r, host.http);
  add_store(r, host.data_folder);
  add_paths(r, host);
  add_autostart(r, host.autostart);
}

}  // namespace shell
