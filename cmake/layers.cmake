# The layers of the program's modules: the one map of which module may include which.
#
# `quillora_layers` holds one entry per module, lowest first:
#   "<module folder>:<module folders it may include, comma-separated>"
# with nothing after the colon for a module that includes no other. A module folder is a path
# from the repository root and covers every file below it, except its `tests/` folders (a folder
# nested in it may be a module of its own: a file belongs to the longest module folder that holds
# it). An entry may only name modules listed before it, so the list cannot hold a cycle.
# `backend/main.cpp` is a module of one file.
#
# The modules' `fuzz/` folders belong to their module and keep its layer; as test programs they
# may also include `testing/`. `testing/`, `bench/` and every `tests/` folder sit above all
# modules: they may include any module, and no module may include them. A developer tool (an entry
# under tools/) may declare `testing`: the command harness runs its sessions on the test doubles.
#
# The `add_subdirectory` order in the top CMakeLists.txt is a build schedule (the asset embedder
# must exist before the table it generates), not this list. A new module folder, or a new include
# between modules, goes into this list in the same change; the `layer_check` test
# (cmake/check_layers.cmake) fails on any include the list does not allow and on any source in a
# folder that no entry covers.
set(quillora_layers
  "backend/text:"
  "backend/runtime:"
  "backend/json:backend/text"
  "backend/error:backend/text,backend/json"
  "backend/entitlement:backend/json"
  "backend/net:backend/text,backend/runtime"
  "backend/credentials:backend/text"
  "backend/events:"
  "shell:backend/json,backend/error,backend/events"
  "audio-engine:"
  "system-audio:audio-engine"
  "backend/device_auth:backend/text,backend/runtime,backend/json,backend/error,backend/net,backend/credentials"
  "backend/usage:backend/text,backend/runtime,backend/json,backend/error,backend/net,backend/credentials,backend/device_auth"
  "backend/auth:backend/text,backend/runtime,backend/json,backend/entitlement,backend/net,backend/credentials"
  "backend/tts:backend/text,backend/runtime,backend/json,backend/error,backend/net,backend/credentials,shell"
  "backend/lease:"
  "backend/audio:backend/text,backend/runtime,backend/error,audio-engine,system-audio"
  "backend/stt:backend/text,backend/runtime,backend/json,backend/error,backend/net,backend/credentials,backend/usage,backend/audio"
  "backend/session:backend/text,backend/runtime,backend/json,backend/error,backend/entitlement,backend/events,backend/audio,backend/stt"
  "backend/page_protocol:backend/text,backend/json,backend/error,backend/events,system-audio,backend/device_auth,backend/usage,backend/tts,backend/stt"
  "backend/windowing:backend/runtime,backend/error,backend/events,shell,backend/page_protocol"
  "backend/commands:backend/text,backend/runtime,backend/json,backend/error,backend/entitlement,backend/events,shell,audio-engine,system-audio,backend/device_auth,backend/usage,backend/auth,backend/tts,backend/audio,backend/stt,backend/session,backend/page_protocol,backend/windowing"
  "backend/app_context:backend/events,shell,backend/commands"
  "tools/asset_embedder:backend/app_context"
  "tools/asset_host:backend/app_context,tools/asset_embedder"
  "backend/app_shell:backend/text,backend/runtime,backend/error,backend/credentials,backend/events,shell,backend/device_auth,backend/usage,backend/auth,backend/tts,backend/lease,backend/audio,backend/stt,backend/session,backend/page_protocol,backend/windowing,backend/commands,backend/app_context"
  "tools/ipc_harness:backend/json,backend/credentials,audio-engine,backend/usage,backend/stt,backend/page_protocol,backend/commands,backend/app_shell,testing"
  "backend/main.cpp:backend/error,shell,backend/app_context,backend/app_shell"
)

# Includes that break the list and are tolerated while a reshaping is under way: "<file>:<included
# path>". The check prints each as a warning, and fails once one no longer occurs, so that the list
# only shrinks. The tree has none: fix an include rather than adding it here.
set(quillora_layer_exceptions
)
