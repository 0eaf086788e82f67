set(quillora_layers
  "low:"
  "low/detail:low"
  "high:low,low/detail"
  "main.cpp:high"
  "tools/harness:low,testing"
)
