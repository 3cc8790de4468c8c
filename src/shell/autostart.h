#pragma once
// Login autostart: an entry that makes the system start the program at login exactly as a normal
// launch, with no extra arguments. Linux: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop); Windows: the value <name> of the user's Run
// key (HKCU\Software\Microsoft\Windows\CurrentVersion\Run).
#include <expected>
#include <string>

namespace shell {

class Autostart {
 public:
  Autostart(std::string identifier, std::string name, std::string executable)
      : identifier_(std::move(identifier)), name_(std::move(name)), executable_(std::move(executable)) {}

  // Where the entry lives: a file (Linux), or the Run key and the value's name (Windows).
  std::string entry_path() const;
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;
  // Whether the entry exists and is not switched off (Linux: Hidden, X-GNOME-Autostart-enabled=false).
  std::expected<bool, std::string> is_enabled() const;
  // An enabled entry that starts another path than `executable` (one written by an earlier
  // version or installation) is made to start `executable`, its other keys kept. True when it
  // was rewritten.
  std::expected<bool, std::string> refresh() const;

 private:
  std::string identifier_;
  std::string name_;
  std::string executable_;
};

}  // namespace shell
