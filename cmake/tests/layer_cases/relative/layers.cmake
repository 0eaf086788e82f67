set(quillora_layers
  "base:"
  "detail:base"
  "top:base"
)
