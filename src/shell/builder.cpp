// What the application hands the shell before it is built; each backend's build() takes it over.
#include "shell/shell.h"

namespace shell {

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::command(Command command) {
  commands_.add(std::move(command));
  return *this;
}

}  // namespace shell
