#pragma once

#include <string>
#include <string_view>

#include "backend/json/sink.hpp"

namespace quillora::json {

// A root sink that looks only at the members of a top-level object: it accepts any JSON value,
// hands each top-level key to `on_member`, and skips scalars, array elements and nested values
// that `on_member` does not claim. A value that is not an object therefore has no members.
class member_probe : public sink {
 public:
  std::string expected() const override { return "any value"; }
  bool on_null(read_context&) override { return true; }
  bool on_bool(bool, read_context&) override { return true; }
  bool on_number(const number&, read_context&) override { return true; }
  bool on_string(std::string_view, read_context&) override { return true; }
  bool on_array_begin(read_context&) override { return true; }
  sink* on_element(read_context& cx) override { return &cx.skip(); }
  bool on_array_end(read_context&) override { return true; }
  bool on_object_begin(read_context&) override { return true; }
  bool on_object_end(read_context&) override { return true; }
  sink* on_key(std::string_view key, read_context& cx) final { return on_member(key, cx); }

 protected:
  // The sink for the value of `key`: `&cx.skip()` to pass it by, nullptr (after recording the
  // reason in `cx`) to refuse the input.
  virtual sink* on_member(std::string_view key, read_context& cx) = 0;
};

}  // namespace quillora::json
