#pragma once
// Link schemes claimed by the application: per-user registration with the system (Linux: a
// desktop entry as the x-scheme-handler; Windows: the per-user class key of each scheme), the
// links-opened notification and the current link.
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

class DeepLinks {
 public:
  using Listener = std::function<void(const std::vector<std::string>& urls)>;

  DeepLinks(std::string identifier, std::string name, std::vector<std::string> schemes)
      : identifier_(std::move(identifier)), name_(std::move(name)), schemes_(std::move(schemes)) {}

  // Makes `executable` the user's handler of the schemes, started with the link as its one
  // argument (Linux: a hidden desktop entry made the default in mimeapps.list; Windows: the
  // class key HKCU\Software\Classes\<scheme>). Returns where the registration was written.
  std::expected<std::string, std::string> register_schemes(const std::string& executable) const;

  // A launch whose only argument after the program path is a link of a claimed scheme: the link
  // is recorded as current and listeners are told. Anything else is left alone.
  void inspect_launch(const std::vector<std::string>& args);
  // The link inspect_launch takes from `args`, if any.
  std::optional<std::string> launch_link(const std::vector<std::string>& args) const;

  void on_links_opened(Listener listener);
  std::optional<std::string> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  void opened(std::vector<std::string> urls);

  std::string identifier_;
  std::string name_;
  std::vector<std::string> schemes_;
  mutable std::mutex lock_;
  std::optional<std::string> current_;
  std::vector<Listener> listeners_;
};

}  // namespace shell
