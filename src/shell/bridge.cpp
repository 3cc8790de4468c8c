#include "shell/bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/bridge_script.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace shell {
namespace {

constexpr const char* kTarget = "shell";

// Messages of this size or more (a settings write of the job history runs to megabytes) are
// parsed on a thread of their own rather than holding up the window; the messages that come
// while one is being parsed wait behind it, so calls still run in the order they were made.
constexpr size_t kParseAside = 256 * 1024;
constexpr size_t kWorkers = 8;

using Answer = std::expected<std::string, std::string>;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A result crosses as JSON text, parsed by the page's bridge: a value handed over as such is
// copied between processes without its object keys' order.
Answer answer_of(const CommandResult& result) {
  if (!result) return std::unexpected(result.error());
  auto raw = json_text_of(*result);
  return raw ? std::move(*raw) : dump(*result);
}

// Whether a bridge message carries `key`, compared in time independent of where they differ.
bool holds_key(const Json& message, const std::string& key) {
  if (!message.is_object()) return false;
  const auto it = message.find("key");
  if (it == message.end() || !it->is_string()) return false;
  const auto& given = it->get_ref<const std::string&>();
  if (given.size() != key.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

CommandResult run_guarded(App& app, const Command& command, const Json& args) {
  try {
    return command.run(app, args);
  } catch (const std::exception& e) {
    log::error(kTarget, "command {} failed: {}", command.name, e.what());
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    log::error(kTarget, "command {} failed", command.name);
    return std::unexpected(std::string("command failed"));
  }
}

// `answer` for the first call only (main thread); what it holds goes as soon as it has answered.
BridgeAnswer answer_once(BridgeAnswer answer) {
  auto held = std::make_shared<BridgeAnswer>(std::move(answer));
  return [held](Answer a) {
    if (!*held) return;
    BridgeAnswer first = std::exchange(*held, nullptr);
    first(std::move(a));
  };
}

// The answer to one call made later: the first answer is delivered on the main thread; a call
// whose responder is dropped unanswered is answered with an error rather than left hanging.
struct PendingAnswer {
  explicit PendingAnswer(BridgeAnswer a) : answer(std::move(a)) {}
  ~PendingAnswer() {
    if (!answered.exchange(true)) deliver(std::unexpected(std::string("the command ended without an answer")));
  }
  // Hands the answer over to the delivery on the main thread.
  void deliver(CommandResult result) {
    post_to_main([answer = std::exchange(answer, nullptr), result = std::move(result)] { answer(answer_of(result)); });
  }

  BridgeAnswer answer;
  std::atomic<bool> answered{false};
};

Responder responder_for(BridgeAnswer answer) {
  auto pending = std::make_shared<PendingAnswer>(std::move(answer));
  return [pending](CommandResult result) {
    if (pending->answered.exchange(true)) return;
    pending->deliver(std::move(result));
  };
}

// Up to `most` threads, started as tasks come and find none idle, each ending once it has been
// idle for a while; the tasks start in the order they came (with one thread, they also end in
// that order). Tasks that have not started when the pool goes are dropped; those running finish
// on their own.
class WorkerPool {
 public:
  explicit WorkerPool(size_t most) : most_(most) {}
  ~WorkerPool() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard guard(state_->lock);
      state_->stopping = true;
      dropped.swap(state_->tasks);
    }
    state_->ready.notify_all();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void push(std::function<void()> task) {
    std::unique_lock guard(state_->lock);
    state_->tasks.push_back(std::move(task));
    if (state_->idle >= state_->tasks.size() || state_->threads >= most_) {
      guard.unlock();
      state_->ready.notify_one();
      return;
    }
    ++state_->threads;
    guard.unlock();
    try {
      std::thread(&WorkerPool::work, state_).detach();
    } catch (...) {
      guard.lock();
      --state_->threads;
      if (state_->threads > 0) return;  // a thread there takes it in turn
      state_->tasks.pop_back();
      throw;
    }
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    size_t threads = 0;
    size_t idle = 0;
    bool stopping = false;
  };

  static void work(std::shared_ptr<State> state) {
    std::unique_lock guard(state->lock);
    for (;;) {
      ++state->idle;
      const bool woken =
          state->ready.wait_for(guard, kIdleLimit, [&] { return state->stopping || !state->tasks.empty(); });
      --state->idle;
      if (state->stopping || !woken) break;  // a task that comes later starts a thread again
      std::function<void()> task = std::move(state->tasks.front());
      state->tasks.pop_front();
      guard.unlock();
      try {
        task();
      } catch (...) {
        // Tasks answer their own failures; nothing is left to tell here.
      }
      task = nullptr;  // what it held goes on this thread, outside the lock
      guard.lock();
    }
    --state->threads;
  }

  static constexpr std::chrono::seconds kIdleLimit{15};

  const size_t most_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

struct Bridge::Impl {
  Impl(App& a, const Config& c, const CommandTable& cmds, const CommandTable& ops)
      : app(a), config(c), commands(cmds), operations(ops) {}

  void receive(std::string text, bool from_page, const BridgeAnswer& answer);
  void dispatch(Json message, bool from_page, const BridgeAnswer& answer);

  App& app;
  const Config& config;
  const CommandTable& commands;
  const CommandTable& operations;
  const std::string key = bridge_key();
  size_t parsing_aside = 0;  // messages handed to the parser and not dispatched yet (main thread)
  // Told apart from a bridge gone by the parser's deliveries on the main thread.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  WorkerPool pool{kWorkers};
  WorkerPool parser{1};  // large messages in the order they came
};

void Bridge::Impl::receive(std::string text, bool from_page, const BridgeAnswer& answer) {
  if (parsing_aside > 0 || text.size() >= kParseAside) {
    parser.push([this, alive = std::weak_ptr<bool>(alive), text = std::move(text), from_page, answer] {
      auto message = std::make_shared<Json>(Json::parse(text, nullptr, false));
      post_to_main([this, alive, message, from_page, answer] {
        if (alive.expired()) return;
        --parsing_aside;
        try {
          dispatch(std::move(*message), from_page, answer);
        } catch (const std::exception& e) {
          log::error(kTarget, "bridge message failed: {}", e.what());
          answer(std::unexpected(std::string(e.what())));
        }
      });
    });
    ++parsing_aside;  // on this thread, before the parsed message can come back
    return;
  }
  Json message = Json::parse(text, nullptr, false);
  std::string().swap(text);
  dispatch(std::move(message), from_page, answer);
}

void Bridge::Impl::dispatch(Json message, bool from_page, const BridgeAnswer& answer) {
  if (!holds_key(message, key) || !from_page) {
    log::warn(kTarget, "bridge call from a foreign origin refused");
    answer(std::unexpected(std::string(kForeignCallError)));
    return;
  }
  const auto inner = message.find("call");
  auto call = decode_call(inner == message.end() ? Json() : std::move(*inner));
  if (!call) {
    answer(std::unexpected(call.error()));
    return;
  }

  const Command* command = nullptr;
  if (call->name.starts_with("shell:")) {
    if (config.allowed_operations.contains(call->name)) command = operations.find(call->name);
    if (!command) {
      answer(std::unexpected(not_allowed_error(call->name)));
      return;
    }
  } else {
    command = commands.find(call->name);
    if (!command) {
      answer(std::unexpected(not_found_error(call->name)));
      return;
    }
  }
  if (auto ok = check_args(*command, call->args); !ok) {
    answer(std::unexpected(ok.error()));
    return;
  }
  if (command->run_async) {
    Responder respond = responder_for(answer);
    try {
      command->run_async(app, std::move(call->args), respond);
    } catch (const std::exception& e) {
      log::error(kTarget, "command {} failed: {}", command->name, e.what());
      respond(std::unexpected(std::string(e.what())));
    }
    return;
  }
  if (command->run_on == RunOn::Receiver) {
    answer(answer_of(run_guarded(app, *command, call->args)));
    return;
  }
  pool.push([&app = app, command, args = std::move(call->args), answer] {
    CommandResult result = run_guarded(app, *command, args);
    post_to_main([answer, result = std::move(result)] { answer(answer_of(result)); });
  });
}

Bridge::Bridge(App& app, const Config& config, const CommandTable& commands, const CommandTable& operations)
    : impl_(std::make_unique<Impl>(app, config, commands, operations)) {}

Bridge::~Bridge() = default;

const std::string& Bridge::key() const { return impl_->key; }

void Bridge::receive(std::string text, bool from_page, BridgeAnswer answer) {
  const BridgeAnswer once = answer_once(std::move(answer));
  try {
    impl_->receive(std::move(text), from_page, once);
  } catch (const std::exception& e) {
    log::error(kTarget, "bridge message failed: {}", e.what());
    once(std::unexpected(std::string(e.what())));
  }
}

}  // namespace shell
