/*
 * Keeps each secret as a libsecret item found by its service and account. The three operations
 * share one schema and block until the service answers. Each checks the GError before the result,
 * because an empty result alone means that no item matched. Errors of the service become
 * not_available, and an absent item is item_not_found.
 */
#include "platform/secret_store/secret_store_linux.hpp"

#include <libsecret/secret.h>

#include <string>
#include <utility>

#include "platform/glib/glib.hpp"

namespace platform::secret_store {

namespace {

// The schema's name is part of the match, as are the two attributes: changing any of them would
// leave items stored earlier unfound. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema value = {"edu.orvella.GenericPassword",
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// The general sentence stays as the message unless `glib::status` gives a text of its own. The
// code is not_available whatever the cause.
std::unexpected<Failure> failed(GError* error, std::string_view what) {
  std::string message = "The secret service could not " + std::string(what);
  if (auto read = glib::status(error, message); !read) message = std::move(read).error();
  return std::unexpected(Failure{Code::not_available, std::move(message)});
}

}  // namespace

Outcome<support::Secret> LinuxSecretStore::read_item(std::string_view service, std::string_view account) {
  // libsecret takes C strings, and a string_view need not end in NUL, so both names are copied
  // first.
  const std::string s(service), a(account);
  GError* error = nullptr;
  // The attributes are passed as name and value pairs, and the closing nullptr ends them.
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                                          a.c_str(), nullptr);
  if (error) return failed(error, "read the item");
  if (!value) return std::unexpected(Failure{Code::item_not_found, "no such item"});
  gsize length = 0;
  // The bytes belong to `value`, so the secret is built before the reference is dropped. The
  // explicit length keeps passwords that contain NUL bytes whole.
  const gchar* bytes = secret_value_get(value, &length);
  support::Secret out(std::string_view(bytes, length));
  secret_value_unref(value);  // libsecret wipes the value's memory
  return out;
}

Outcome<void> LinuxSecretStore::write_item(std::string_view service, std::string_view account,
                                           const support::Secret& password) {
  const std::string s(service), a(account);
  // The label is what keyring managers display; lookups go by the attributes instead. Service
  // "desk" and account "token" give "desk token".
  const std::string label = s + " " + a;
  const auto bytes = password.expose();
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  // libsecret updates an item whose attributes already match, so a second write replaces the
  // password and adds no duplicate.
  const gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                        "service", s.c_str(), "account", a.c_str(), nullptr);
  // Released before the result is checked, so that the failure path drops it too.
  secret_value_unref(value);
  if (error || !stored) return failed(error, "store the item");
  return {};
}

Outcome<void> LinuxSecretStore::remove_item(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  // The call returns false both on an error and when nothing matched; only `error` tells them
  // apart.
  if (error) return failed(error, "delete the item");
  if (!removed) return std::unexpected(Failure{Code::item_not_found, "no such item"});
  return {};
}

}  // namespace platform::secret_store
