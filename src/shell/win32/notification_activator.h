#pragma once
// The class object Windows asks for when a toast of ours is clicked outside its own events: in
// the Action Center, or once the program that showed it has ended (COM then starts the program
// as the class's local server, and the program registers the class as it starts). Registered
// for the process's life with CoRegisterClassObject(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE).
#include <windows.h>
#include <unknwn.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/notifications.h"

namespace shell::win32 {

class NotificationActivator {
 public:
  // `activated` gets the arguments of each click and the toast's text fields (input id → text),
  // on the thread COM calls on.
  using Activated = std::function<void(std::string arguments, NotificationData inputs)>;

  // `clsid` as "{…}". Fails with COM's reason.
  static std::expected<std::unique_ptr<NotificationActivator>, std::string> register_class(const std::string& clsid,
                                                                                         Activated activated);
  ~NotificationActivator();  // revokes the class
  NotificationActivator(const NotificationActivator&) = delete;
  NotificationActivator& operator=(const NotificationActivator&) = delete;

 private:
  NotificationActivator() = default;
  DWORD cookie_ = 0;
  IUnknown* factory_ = nullptr;
};

}  // namespace shell::win32
