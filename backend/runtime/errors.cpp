/*
 * Supplies the category that make_error_code pairs with an errc, and the text for each code.
 */
#include "backend/runtime/errors.hpp"

#include <string>

namespace quillora::runtime {
namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quillora.runtime"; }

  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::closed:
        return "channel closed";
      case errc::full:
        return "channel full";
    }
    return "unknown runtime error";
  }
};

}  // namespace

const boost::system::error_category& runtime_category() noexcept {
  // A single shared instance: error codes match only when their categories do, and a category
  // without an id is compared by address.
  static const category instance;
  return instance;
}

}  // namespace quillora::runtime
