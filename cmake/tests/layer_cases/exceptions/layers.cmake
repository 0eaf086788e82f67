set(quillora_layers
  "base:"
  "top:base"
)
set(quillora_layer_exceptions
  "base/base.cpp:top/top.hpp"
  "base/base.cpp:top/gone.hpp"
)
