set(quillora_layers
  "base:"
  "tool/main.cpp:base"
)
