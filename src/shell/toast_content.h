#pragma once
// What a Windows toast carries, kept free of Windows so both platforms test it: the toast's XML
// for a notification, and the arguments Windows hands back when the user activates it, read back
// into a response. The action and the user data travel in the toast's `launch` attribute (a click
// on the toast) and each button's `arguments`, percent-encoded so that any text comes back as it
// went. Each toast carries an id of its own too: Windows may report one click both to the
// toast's event and to the activator class, and the second report must be known as the same.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/notifications.h"

namespace shell {

// Longest arguments text a toast is given; user data that would make it longer is refused, never
// cut (a cut id would name another session).
inline constexpr size_t kToastArgumentsMost = 2048;
// Longest title and body, in code points; longer texts are cut at a character.
inline constexpr size_t kToastTitleMost = 256;
inline constexpr size_t kToastBodyMost = 1024;

// The activation arguments of toast `toast_id` for the toast itself (no action) or one of its
// buttons.
std::string toast_arguments(std::string_view toast_id, const std::optional<std::string>& action,
                            const NotificationData& user_data);

// The toast's XML: title and body as text, the grouping key left to the notifier (a toast's
// group is set on the notification object, not in its XML), and the buttons of the notification's
// category when it names one of `categories` (background activation: pressing one never brings a
// window). A button with a text field gets an input named by its action id, which it names as
// its `hint-inputId`. Fails when the user data is too large to carry.
std::expected<std::string, std::string> toast_xml(std::string_view toast_id, const Notification& notification,
                                                  const std::vector<NotificationCategory>& categories);

struct ToastActivation {
  std::string toast_id;
  NotificationResponse response;
};

// The activation for arguments: Default for the toast, Action for a button of one of
// `categories`; none for anything this side did not write (another format, bad encoding, an
// unknown action, a repeated key, no toast id). `inputs` are the toast's text fields as Windows
// reports them (input id → text); a button with a text field takes its text from there, and a
// report of it without that field is none (Windows reports the click again with the fields).
std::optional<ToastActivation> toast_activation(std::string_view arguments,
                                                const std::vector<NotificationCategory>& categories,
                                                const NotificationData& inputs = {});

}  // namespace shell
