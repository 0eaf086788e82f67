set(quillora_layers
  "base:"
  "middle:base"
  "top:middle"
)
