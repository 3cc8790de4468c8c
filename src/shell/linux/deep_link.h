#pragma once
// Link schemes claimed by the application: per-user registration as an x-scheme-handler,
// the links-opened notification and the current link.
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

  // Writes a hidden desktop entry that opens the schemes with `executable` and makes it the
  // user's default handler for them (mimeapps.list). Returns the entry's path.
  std::expected<std::string, std::string> register_schemes(const std::string& executable) const;

  // A launch whose only argument after the program path is a link of a claimed scheme: the link
  // is recorded as current and listeners are told. Anything else is left alone.
  void inspect_launch(const std::vector<std::string>& args);
  // The link inspect_launch takes from `args`, if any.
  std::optional<std::string> launch_link(const std::vector<std::string>& args) const;

  void on_links_opened(Listener listener);
  std::optional<std::string> current() const;
  const std::vector<std::string>& schemes() const { return schemes_; }

  // The desktop entry's file name: "<identifier>-handler.desktop".
  std::string entry_name() const { return identifier_ + "-handler.desktop"; }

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
