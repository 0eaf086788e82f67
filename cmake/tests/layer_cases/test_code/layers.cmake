set(quillora_layers
  "base:"
  "top:base"
)
