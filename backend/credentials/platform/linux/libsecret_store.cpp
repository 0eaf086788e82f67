/*
 * Maps the credential-store contract onto libsecret's blocking calls. Each operation checks the
 * address, copies both parts into NUL-terminated strings, makes one call under the shared schema
 * and turns the outcome into a `credential_result`. A reported GError is looked at before the
 * return value, because a null or false result without an error has a meaning of its own. The
 * store object has no fields, so calls share only the constant schema.
 */
#include <string>

#include <libsecret/secret.h>

#include "backend/credentials/platform/linux/libsecret_store.hpp"
#include "backend/text/unicode.hpp"

namespace quillora::credentials::platform_linux {

namespace {

// Built once and kept for the life of the process, so the pointer stays good for every call.
// `data()` serves as a C string only because `k_schema_name` views a whole string literal; the
// null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema k_schema = {
      k_schema_name.data(),
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, static_cast<SecretSchemaAttributeType>(0)},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &k_schema;
}

// Owns the GError that a libsecret call may set, and frees it on every return path. Copying is
// deleted, since two holders of one pointer would free it twice.
struct gerror_holder {
  GError* error = nullptr;
  gerror_holder() = default;
  gerror_holder(const gerror_holder&) = delete;
  gerror_holder& operator=(const gerror_holder&) = delete;
  ~gerror_holder() {
    if (error != nullptr) {
      g_error_free(error);
    }
  }
};

// Needs a non-null error. The domain is compared along with the code because GLib error codes are
// only unique within their domain.
credential_error error_from(const GError* error) {
  const std::string_view message = error->message != nullptr ? error->message : "unknown error";
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return credential_error::no_storage_access(message);
  }
  return credential_error::platform_failure(message);
}

// A C string ends at its first NUL, so without this check a service of "svc", NUL, "x" would
// address the entry of "svc".
credential_result<void> check_attribute(std::string_view value, std::string_view attribute) {
  // libsecret takes C strings that must be UTF-8.
  if (value.find('\0') != std::string_view::npos) {
    return credential_error::invalid(attribute, "contains a NUL character");
  }
  if (!text::is_valid_utf8(value)) {
    return credential_error::invalid(attribute, "is not valid UTF-8");
  }
  return {};
}

class libsecret_store final : public credential_store {
 public:
  credential_result<void> check_address(std::string_view service,
                                        std::string_view account) override {
    if (auto r = check_attribute(service, "service"); !r) {
      return r;
    }
    return check_attribute(account, "account");
  }

  credential_result<secret_string> read(std::string_view service,
                                        std::string_view account) override {
    if (auto r = check_address(service, account); !r) {
      return r.error();
    }
    // A string_view need not end in a NUL, so the C calls get owned copies.
    const std::string s(service);
    const std::string a(account);
    gerror_holder err;
    // The attributes are passed as name and value pairs in a variable argument list, which the
    // last `nullptr` ends.
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err.error != nullptr) {
      if (value != nullptr) {
        secret_value_unref(value);
      }
      return error_from(err.error);
    }
    // Null without an error means that nothing matched.
    if (value == nullptr) {
      return credential_error::no_entry();
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    const std::string_view text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    credential_result<secret_string> result = credential_error::bad_encoding();
    if (text::is_valid_utf8(text)) {
      // Copies the bytes, so the result stays valid after the unref below frees libsecret's
      // buffer.
      result = secret_string(text);
    }
    secret_value_unref(value);
    return result;
  }

  credential_result<void> write(std::string_view service, std::string_view account,
                                const secret_string& secret) override {
    if (auto r = check_address(service, account); !r) {
      return r;
    }
    if (!text::is_valid_utf8(secret.expose())) {
      return credential_error::invalid("password", "is not valid UTF-8");
    }
    const std::string s(service);
    const std::string a(account);
    // Account "acct" and service "svc" give "Quillora acct.svc". Lookups here go by the two
    // attributes, not by this label.
    const std::string label = "Quillora " + a + "." + s;
    // The value goes in with its explicit length, so the stored bytes are exactly the text's
    // (libsecret keeps it in non-pageable memory).
    SecretValue* value =
        secret_value_new(secret.expose().data(), static_cast<gssize>(secret.size()), "text/plain");
    gerror_holder err;
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err.error, "service",
        s.c_str(), "account", a.c_str(), nullptr);
    // The store call is synchronous and has finished, so this reference can go before the outcome
    // is examined, which covers every return below.
    secret_value_unref(value);
    if (err.error != nullptr) {
      return error_from(err.error);
    }
    if (!stored) {
      return credential_error::platform_failure("the secret service did not store the item");
    }
    return {};
  }

  credential_result<void> remove(std::string_view service, std::string_view account) override {
    if (auto r = check_address(service, account); !r) {
      return r;
    }
    const std::string s(service);
    const std::string a(account);
    gerror_holder err;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &err.error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    if (err.error != nullptr) {
      return error_from(err.error);
    }
    // False without an error means that no item matched.
    if (!removed) {
      return credential_error::no_entry();
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<credential_store> make_libsecret_store() {
  return std::make_shared<libsecret_store>();
}

}  // namespace quillora::credentials::platform_linux
