set(quillora_layers
  "base:top"
  "top:base,top"
  "top:base"
  "absent:"
  "base/more:testing"
  "no colon"
)
set(quillora_layer_exceptions
  "base/base.hpp"
)
