# The program itself on a private desktop, once with no window manager and once under openbox
# with margins. Included by the top-level CMakeLists after the `quillora` target is made, which
# the folders' own CMakeLists come before.
set(quillora_program_test_dir "${CMAKE_CURRENT_LIST_DIR}")

# The program with stand-ins for its servers, which starts one session on its own (see the
# source). A test build only: nothing installs or starts it but the suite below.
if(QUILLORA_TESTS)
  add_executable(program_probe ${quillora_program_test_dir}/program_probe.cpp)
  quillora_target_defaults(program_probe)
  target_link_libraries(program_probe PRIVATE ${QUILLORA_MAIN_LIBS} quillora_stt quillora_tts
    quillora_testing quillora_fake_usage quillora_fake_device_session)
  target_compile_options(program_probe PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=vptr>)
endif()
quillora_add_test(program_test
  SOURCES
    ${quillora_program_test_dir}/program_test.cpp
    ${quillora_program_test_dir}/fake_panel.cpp
    ${quillora_program_test_dir}/shell_fixture.cpp
    ${quillora_program_test_dir}/x_pointer.cpp
  DEPS quillora_shell_linux quillora_app_windows quillora_app_context quillora_pulse_daemon
    Boost::json
  LABELS gui linux
  TIMEOUT 900
  WRAPPER "${PROJECT_SOURCE_DIR}/testing/scripts/with-desktop.sh" --compositor
)
if(TARGET program_test)
  quillora_relative_path_definition(program_test QUILLORA_PROGRAM_PATH "$<TARGET_FILE:quillora>")
  quillora_relative_path_definition(program_test QUILLORA_PROGRAM_PROBE_PATH
    "$<TARGET_FILE:program_probe>")
  add_dependencies(program_test quillora program_probe)
  # Xlib's macros (Bool, None, Status) break the headers compiled after them in a batch.
  set_source_files_properties(${quillora_program_test_dir}/x_pointer.cpp
    TARGET_DIRECTORY program_test PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # As for the shell's own suites: WebKit's objects defeat UBSan's vptr check.
  target_compile_options(program_test PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=vptr>)
  add_test(NAME program_openbox_test
    COMMAND "${PROJECT_SOURCE_DIR}/testing/scripts/with-desktop.sh" --openbox --compositor
            $<TARGET_FILE:program_test>)
  get_test_property(program_test LABELS quillora_program_test_labels)
  set_tests_properties(program_openbox_test PROPERTIES
    LABELS "${quillora_program_test_labels}" TIMEOUT 900)
  # Each runs the whole program with its web process, one case after another (about a minute on
  # an idle machine, far longer beside the browser suites): CTest counts each as two cores.
  set_tests_properties(program_test program_openbox_test PROPERTIES PROCESSORS 2)
endif()
