#include <cstdio>
#include <string>

#include "platform/webview/app.h"

namespace pellix::webview {
namespace {

// How a wrong value is named in an argument error.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string Invoke::missing(std::string_view key) const {
  return "command " + printable_command(command_) + " missing required key " + std::string(key);
}

std::string Invoke::wrong_type(const Json& v, std::string_view expected) const {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

void Reply::resolve(Json value) {
  std::call_once(answered_, [&] { send_value(std::move(value)); });
}

void Reply::reject(std::string text) {
  std::call_once(answered_, [&] { send_error(std::move(text)); });
}

Invoke::Invoke(std::string command, Json args, AppHandle app, Window window, std::shared_ptr<Reply> reply)
    : command_(std::move(command)),
      args_(std::move(args)),
      app_(std::move(app)),
      window_(std::move(window)),
      reply_(std::move(reply)) {}

const Json* Invoke::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Invoke::arg_error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + printable_command(command_) +
         "`: " + std::string(reason);
}

Result<std::string> Invoke::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(arg_error(key, missing(key)));
  if (!v->is_string()) return fail(arg_error(key, wrong_type(*v, "a string")));
  return v->get<std::string>();
}

Result<bool> Invoke::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(arg_error(key, missing(key)));
  if (!v->is_boolean()) return fail(arg_error(key, wrong_type(*v, "a boolean")));
  return v->get<bool>();
}

Result<std::optional<std::string>> Invoke::optional_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(arg_error(key, wrong_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Result<Json> Invoke::array(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(arg_error(key, missing(key)));
  if (!v->is_array()) return fail(arg_error(key, wrong_type(*v, "a sequence")));
  return *v;
}

Result<std::optional<Json>> Invoke::optional_json(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<Json>();
  return std::optional<Json>(*v);
}

Result<std::optional<std::uint64_t>> Invoke::optional_unsigned(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  // Only the unsigned written form counts: "-1" is signed, "1.5" and anything beyond 2^64-1 are
  // floating point.
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return fail(arg_error(key, "invalid value: " + describe(*v) + ", expected u64"));
  return fail(arg_error(key, wrong_type(*v, "u64")));
}

std::string printable_command(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (char c : command) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

std::string command_not_found_error(std::string_view command) {
  return "command " + printable_command(command) + " not found";
}

}  // namespace pellix::webview
