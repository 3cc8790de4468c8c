#include "shell/toast_content.h"

#include <cstdint>

namespace shell {
namespace {

// Arguments: "n1", "&i=<toast id>", then "&a=<action>" for a button, then "&u.<key>=<value>" for
// each entry of the user data; every name and value percent-encoded, so '&', '=' and '.' only
// ever separate.
constexpr std::string_view kMarker = "n1";
constexpr std::string_view kIdField = "i=";
constexpr std::string_view kActionField = "a=";
constexpr std::string_view kDataField = "u.";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict: only what percent_encode writes.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (unreserved(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The next code point of UTF-8 `text` at `at`, moving past it; U+FFFD for a byte that starts no
// valid sequence (overlong forms, surrogates and values past U+10FFFF included).
char32_t next_code_point(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07;
  } else {
    ++at;
    return 0xFFFD;
  }
  if (at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// XML 1.0 has no place for most control characters (a document holding one does not load).
bool allowed_in_xml(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return true;
  if (cp < 0x20) return false;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// `text` escaped for XML content and attribute values alike, cut to `most` code points.
std::string xml_text(std::string_view text, size_t most) {
  std::string out;
  size_t count = 0;
  for (size_t at = 0; at < text.size() && count < most; ++count) {
    const char32_t cp = next_code_point(text, at);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (allowed_in_xml(cp)) {
          append_utf8(out, cp);
        } else {
          --count;  // dropped, not counted
        }
    }
  }
  return out;
}

const NotificationCategory* find_category(const std::vector<NotificationCategory>& categories,
                                          const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& c : categories) {
    if (c.id == *id) return &c;
  }
  return nullptr;
}

}  // namespace

std::string toast_arguments(std::string_view toast_id, const std::optional<std::string>& action,
                            const NotificationData& user_data) {
  std::string out(kMarker);
  out += "&" + std::string(kIdField) + percent_encode(toast_id);
  if (action) out += "&" + std::string(kActionField) + percent_encode(*action);
  for (const auto& [key, value] : user_data) {
    out += "&" + std::string(kDataField) + percent_encode(key) + "=" + percent_encode(value);
  }
  return out;
}

std::expected<std::string, std::string> toast_xml(std::string_view toast_id, const Notification& notification,
                                                  const std::vector<NotificationCategory>& categories) {
  const NotificationCategory* category = find_category(categories, notification.category);
  std::vector<std::optional<std::string>> activations = {std::nullopt};
  if (category) {
    for (const auto& a : category->actions) activations.emplace_back(a.id);
  }
  std::vector<std::string> arguments;
  for (const auto& action : activations) {
    arguments.push_back(toast_arguments(toast_id, action, notification.user_data));
    if (arguments.back().size() > kToastArgumentsMost) {
      return std::unexpected("the notification's data is too large (" + std::to_string(arguments.back().size()) +
                             " characters encoded, at most " + std::to_string(kToastArgumentsMost) + ")");
    }
  }
  std::string xml = "<toast launch=\"" + xml_text(arguments[0], kToastArgumentsMost) + "\">";
  xml += "<visual><binding template=\"ToastGeneric\">";
  xml += "<text>" + xml_text(notification.title, kToastTitleMost) + "</text>";
  xml += "<text>" + xml_text(notification.body, kToastBodyMost) + "</text>";
  xml += "</binding></visual>";
  if (category && !category->actions.empty()) {
    xml += "<actions>";
    // Windows wants the inputs before the buttons.
    for (const auto& a : category->actions) {
      if (a.input_placeholder.empty()) continue;
      xml += "<input id=\"" + xml_text(a.id, kToastTitleMost) + "\" type=\"text\" placeHolderContent=\"" +
             xml_text(a.input_placeholder, kToastTitleMost) + "\"/>";
    }
    for (size_t i = 0; i < category->actions.size(); ++i) {
      const auto& a = category->actions[i];
      xml += "<action content=\"" + xml_text(a.label, kToastTitleMost) + "\" arguments=\"" +
             xml_text(arguments[i + 1], kToastArgumentsMost) + "\" activationType=\"background\"";
      if (!a.input_placeholder.empty()) xml += " hint-inputId=\"" + xml_text(a.id, kToastTitleMost) + "\"";
      xml += "/>";
    }
    xml += "</actions>";
  }
  xml += "</toast>";
  return xml;
}

std::optional<ToastActivation> toast_activation(std::string_view arguments,
                                                const std::vector<NotificationCategory>& categories,
                                                const NotificationData& inputs) {
  if (arguments.size() > kToastArgumentsMost) return std::nullopt;
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t end = arguments.find('&', start);
    fields.push_back(arguments.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (fields.size() < 2 || fields[0] != kMarker || !fields[1].starts_with(kIdField)) return std::nullopt;
  auto toast_id = percent_decode(fields[1].substr(kIdField.size()));
  if (!toast_id) return std::nullopt;
  NotificationResponse response;
  std::optional<std::string> action;
  for (size_t i = 2; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.starts_with(kActionField)) {
      if (action || i != 2) return std::nullopt;
      action = percent_decode(field.substr(kActionField.size()));
      if (!action) return std::nullopt;
    } else if (field.starts_with(kDataField)) {
      const std::string_view pair = field.substr(kDataField.size());
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos) return std::nullopt;
      auto key = percent_decode(pair.substr(0, equals));
      auto value = percent_decode(pair.substr(equals + 1));
      if (!key || !value || response.user_data.contains(*key)) return std::nullopt;
      response.user_data.emplace(std::move(*key), std::move(*value));
    } else {
      return std::nullopt;
    }
  }
  if (!action) {
    response.kind = NotificationResponse::Kind::Default;
    return ToastActivation{std::move(*toast_id), std::move(response)};
  }
  for (const auto& c : categories) {
    for (const auto& a : c.actions) {
      if (a.id == *action) {
        if (!a.input_placeholder.empty()) {
          const auto typed = inputs.find(a.id);
          if (typed == inputs.end()) return std::nullopt;
          response.text = typed->second;
        }
        response.kind = NotificationResponse::Kind::Action;
        response.action = *action;
        return ToastActivation{std::move(*toast_id), std::move(response)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace shell
