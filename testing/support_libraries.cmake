# The test-support libraries that suites of other folders link, defined apart from testing/'s own
# fake servers and suites: testing/CMakeLists.txt includes this file, and so do the audio suites
# when a build restricted to some module folders (QUILLORA_ONLY, as the ThreadSanitizer preset is)
# leaves testing/ out. Paths are relative to this file, so it works from either place.

# quillora_allocation_fault: replaces the global operator new of the test executable that links it,
# so a test can make one chosen allocation fail. An object library, so the replacement is always
# linked in.
add_library(quillora_allocation_fault OBJECT "${CMAKE_CURRENT_LIST_DIR}/allocation_fault.cpp")
quillora_target_defaults(quillora_allocation_fault)
target_link_libraries(quillora_allocation_fault PUBLIC Threads::Threads)

# quillora_pulse_daemon: a private PulseAudio server per test process, started and stopped by its
# process id, for the suites that capture from a real sound server.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_library(quillora_pulse_daemon STATIC "${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cpp")
  quillora_target_defaults(quillora_pulse_daemon)
  target_link_libraries(quillora_pulse_daemon PUBLIC Threads::Threads)
endif()

# quillora_audio_test_support: tone analysis of captured PCM, for the audio-engine, system-audio
# and audio suites.
add_library(quillora_audio_test_support STATIC "${CMAKE_CURRENT_LIST_DIR}/signal_analysis.cpp")
quillora_target_defaults(quillora_audio_test_support)
