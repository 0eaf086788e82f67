#include "backend/entitlement/entitlement_source.hpp"

#include <array>
#include <optional>
#include <utility>

#include "backend/json/reader.hpp"
#include "backend/json/writer.hpp"

namespace quillora::entitlement {

namespace {

constexpr std::string_view k_source_type_key = "type";
constexpr std::string_view k_source_id_key = "id";
constexpr std::array<std::string_view, 2> k_source_type_names{"account", "wallet"};

// The tag's value: a string naming one of the two variants.
class source_tag_sink final : public json::sink {
 public:
  explicit source_tag_sink(std::optional<EntitlementSourceType>& target) noexcept
      : m_target(target) {}

  std::string expected() const override { return "variant identifier"; }

  bool on_string(std::string_view value, json::read_context& cx) override {
    for (std::size_t i = 0; i < k_source_type_names.size(); ++i) {
      if (value == k_source_type_names[i]) {
        m_target = static_cast<EntitlementSourceType>(i);
        return true;
      }
    }
    return cx.unknown_variant(value, k_source_type_names);
  }

 private:
  std::optional<EntitlementSourceType>& m_target;
};

// The whole value: an object tagged by "type", or an array of the tag and the identifier.
//
// Object: the tag is judged when its member is met; every other member is set aside and judged
// after the object, in order: the first "id" must be a string, a second one is a duplicate, and
// the rest is ignored. The identifier is therefore kept as a JSON value until the object ends.
// Array: the first element is the tag, the second the identifier (a string), and no third.
class entitlement_source_sink final : public json::sink {
 public:
  explicit entitlement_source_sink(EntitlementSource& target) noexcept : m_target(target) {}

  std::string expected() const override { return "internally tagged enum EntitlementSource"; }

  bool on_object_begin(json::read_context&) override { return true; }

  json::sink* on_key(std::string_view key, json::read_context& cx) override {
    if (key == k_source_type_key) {
      if (m_tag_seen) {
        cx.duplicate_field(key);
        return nullptr;
      }
      m_tag_seen = true;
      m_child = std::make_unique<source_tag_sink>(m_type);
      return m_child.get();
    }
    if (key == k_source_id_key) {
      if (m_id) {
        m_id_repeated = true;
        return &cx.skip();
      }
      m_id.emplace();
      m_child = json::reader<boost::json::value>::make(*m_id);
      return m_child.get();
    }
    return &cx.skip();
  }

  bool on_object_end(json::read_context& cx) override {
    if (!m_type)
      return cx.missing_field(k_source_type_key);
    if (!m_id)
      return cx.missing_field(k_source_id_key);
    std::string id;
    auto id_sink = json::reader<std::string>::make(id);
    if (auto read = json::read_value_into(*m_id, *id_sink); !read)
      return cx.fail(std::move(read.error().message));
    if (m_id_repeated)
      return cx.duplicate_field(k_source_id_key);
    m_target = EntitlementSource{*m_type, std::move(id)};
    return true;
  }

  bool on_array_begin(json::read_context&) override { return true; }

  json::sink* on_element(json::read_context& cx) override {
    const std::size_t index = m_elements++;
    if (index == 0) {
      m_child = std::make_unique<source_tag_sink>(m_type);
      return m_child.get();
    }
    if (index == 1) {
      m_child = json::reader<std::string>::make(m_array_id);
      return m_child.get();
    }
    // Counted for the message, not judged.
    return &cx.skip();
  }

  bool on_array_end(json::read_context& cx) override {
    if (m_elements == 0)
      return cx.missing_field(k_source_type_key);
    const std::size_t fields = m_elements - 1;
    if (fields == 0) {
      return cx.invalid_length(0, *m_type == EntitlementSourceType::wallet
                                      ? "struct variant EntitlementSource::Wallet with 1 element"
                                      : "struct variant EntitlementSource::Account with 1 element");
    }
    if (fields > 1)
      return cx.invalid_length(fields, "1 element in sequence");
    m_target = EntitlementSource{*m_type, std::move(m_array_id)};
    return true;
  }

 private:
  EntitlementSource& m_target;
  bool m_tag_seen = false;
  std::optional<EntitlementSourceType> m_type;
  std::optional<boost::json::value> m_id;
  bool m_id_repeated = false;
  std::size_t m_elements = 0;
  std::string m_array_id;
  std::unique_ptr<json::sink> m_child;
};

}  // namespace

std::string_view to_string(EntitlementSourceType type) noexcept {
  return type == EntitlementSourceType::wallet ? "wallet" : "account";
}

boost::system::result<EntitlementSource, json::read_error> read_entitlement_source(
    std::string_view text) {
  return json::read<EntitlementSource>(text);
}

boost::system::result<EntitlementSource, json::read_error> read_entitlement_source_from_value(
    const boost::json::value& value) {
  return json::read_value<EntitlementSource>(value);
}

void append_entitlement_source(std::string& out, const EntitlementSource& source) {
  out += R"({"type":)";
  json::append_string(out, to_string(source.type));
  out += R"(,"id":)";
  json::append_string(out, source.id);
  out += '}';
}

}  // namespace quillora::entitlement

namespace quillora::json {

std::unique_ptr<sink> reader<entitlement::EntitlementSource>::make(
    entitlement::EntitlementSource& target) {
  return std::make_unique<entitlement::entitlement_source_sink>(target);
}

}  // namespace quillora::json
