// Feeds arbitrary bytes to the time source's reader. Checks that an accepted text reads the same
// from its parsed value, that the writer's form of it reads back to the same source, that the
// writer's form is exactly the two members "type" and "id" in that order, and that every refusal
// carries a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "backend/entitlement/entitlement_source.hpp"

namespace {

using namespace quillora::entitlement;

void require(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = read_entitlement_source(text);
  if (!read) {
    require(!read.error().message.empty());
    return 0;
  }
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  require(!ec);
  const auto from_value = read_entitlement_source_from_value(value);
  require(from_value && *from_value == *read);

  std::string written;
  append_entitlement_source(written, *read);
  const auto again = read_entitlement_source(written);
  require(again && *again == *read);
  const auto parsed = boost::json::parse(written).as_object();
  require(parsed.size() == 2 && parsed.begin()->key() == "type");
  require(parsed.at("id").as_string() == read->id);
  return 0;
}
