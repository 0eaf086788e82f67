#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/credentials/secret_string.hpp"
#include "backend/json/read_error.hpp"
#include "backend/json/sinks.hpp"

// Lets a described record hold a secret (`credentials::secret_string`) as a JSON string member:
// decoding copies the text into the secret and nowhere else. The one reader of that type for the
// whole program; records with secrets include this header.
namespace quillora::json {

template <>
struct reader<credentials::secret_string> {
  class secret_sink final : public sink {
   public:
    explicit secret_sink(credentials::secret_string& target) noexcept : m_target(target) {}
    std::string expected() const override { return "a string"; }
    bool on_string(std::string_view value, read_context&) override {
      m_target = credentials::secret_string(value);
      return true;
    }

   private:
    credentials::secret_string& m_target;
  };

  static std::unique_ptr<sink> make(credentials::secret_string& target) {
    return std::make_unique<secret_sink>(target);
  }
};

}  // namespace quillora::json
