# The program itself on a private desktop, once with no window manager and once under openbox
# with margins. Included by the top-level CMakeLists after the `quillora` target is made, which
# the folders' own CMakeLists come before.
set(quillora_program_test_dir "${CMAKE_CURRENT_LIST_DIR}")

# The program with stand-ins for its servers, which starts a session and looks into its pages
# when told (see the source). A test build only: nothing installs or starts it but the suite below.
if(QUILLORA_TESTS)
  add_executable(program_probe ${quillora_program_test_dir}/program_probe.cpp)
  quillora_target_defaults(program_probe)
  target_link_libraries(program_probe PRIVATE ${QUILLORA_MAIN_LIBS} quillora_stt quillora_tts
    quillora_testing quillora_relay_speech_replies quillora_fake_usage quillora_fake_device_session)
  target_compile_options(program_probe PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=vptr>)

  # The floor of the figures at rest: three empty web views set up as the shell sets up its
  # windows (see the source). A test build only, like the probe.
  pkg_check_modules(QUILLORA_EMPTY_VIEWS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(empty_views ${quillora_program_test_dir}/empty_views.cpp)
  quillora_target_defaults(empty_views)
  target_link_libraries(empty_views PRIVATE PkgConfig::QUILLORA_EMPTY_VIEWS)
  target_compile_options(empty_views PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=vptr>)

  # Preloaded into the program by the tray's start-up race case (see the source).
  pkg_check_modules(QUILLORA_SLOW_BUS REQUIRED IMPORTED_TARGET gio-2.0)
  add_library(slow_indicator_bus MODULE ${quillora_program_test_dir}/slow_indicator_bus.cpp)
  quillora_target_defaults(slow_indicator_bus)
  target_link_libraries(slow_indicator_bus PRIVATE PkgConfig::QUILLORA_SLOW_BUS ${CMAKE_DL_LIBS})
endif()
quillora_add_test(program_test
  SOURCES
    ${quillora_program_test_dir}/program_test.cpp
    ${quillora_program_test_dir}/program_controls_test.cpp
    ${quillora_program_test_dir}/program_rest_test.cpp
    ${quillora_program_test_dir}/program_rest_figures_test.cpp
    ${quillora_program_test_dir}/program_sign_in_test.cpp
    ${quillora_program_test_dir}/program_usage_test.cpp
    ${quillora_program_test_dir}/program_speech_test.cpp
    ${quillora_program_test_dir}/program_pairing_test.cpp
    ${quillora_program_test_dir}/program_fixture.cpp
    ${quillora_program_test_dir}/hosted_program_fixture.cpp
    ${quillora_program_test_dir}/program_desktop.cpp
    ${quillora_program_test_dir}/process_usage.cpp
    ${quillora_program_test_dir}/screen_image.cpp
    ${quillora_program_test_dir}/fake_panel.cpp
    ${quillora_program_test_dir}/shell_fixture.cpp
    ${quillora_program_test_dir}/x_pointer.cpp
  DEPS quillora_shell_linux quillora_app_windows quillora_app_context quillora_pulse_daemon
    quillora_fake_hosted_functions quillora_device_auth quillora_fake_desktop_api quillora_auth
    quillora_testing quillora_relay_speech_replies Boost::json
  LABELS gui linux
  TIMEOUT 900
  # The sign-in cases list every secret the fake hosted functions issue; the suite's whole output
  # is searched for them.
  WRAPPER sh "${PROJECT_SOURCE_DIR}/testing/scripts/scan-secrets.sh"
    "${PROJECT_SOURCE_DIR}/testing/scripts/with-desktop.sh" --compositor
)
if(TARGET program_test)
  quillora_relative_path_definition(program_test QUILLORA_PROGRAM_PATH "$<TARGET_FILE:quillora>")
  quillora_relative_path_definition(program_test QUILLORA_PROGRAM_PROBE_PATH
    "$<TARGET_FILE:program_probe>")
  quillora_relative_path_definition(program_test QUILLORA_EMPTY_VIEWS_PATH
    "$<TARGET_FILE:empty_views>")
  # The sign-in cases decode the screen's QR code with the page tests' jsQR.
  quillora_relative_path_definition(program_test QUILLORA_DECODE_QR
    "${quillora_program_test_dir}/decode_qr.cjs")
  quillora_relative_path_definition(program_test QUILLORA_JSQR_MODULE
    "${PROJECT_SOURCE_DIR}/frontend/node_modules/jsqr")
  quillora_relative_path_definition(program_test QUILLORA_SLOW_INDICATOR_BUS_PATH
    "$<TARGET_FILE:slow_indicator_bus>")
  add_dependencies(program_test quillora program_probe empty_views slow_indicator_bus)
  # Xlib's macros (Bool, None, Status) break the headers compiled after them in a batch.
  set_source_files_properties(${quillora_program_test_dir}/x_pointer.cpp
    TARGET_DIRECTORY program_test PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # As for the shell's own suites: WebKit's objects defeat UBSan's vptr check.
  target_compile_options(program_test PRIVATE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=vptr>)
  add_test(NAME program_openbox_test
    COMMAND sh "${PROJECT_SOURCE_DIR}/testing/scripts/scan-secrets.sh"
            "${PROJECT_SOURCE_DIR}/testing/scripts/with-desktop.sh" --openbox --compositor
            $<TARGET_FILE:program_test>)
  get_test_property(program_test LABELS quillora_program_test_labels)
  set_tests_properties(program_openbox_test PROPERTIES
    LABELS "${quillora_program_test_labels}" TIMEOUT 900)
  # Each runs the whole program with its web process, one case after another (about five minutes,
  # two and a half of them the figures at rest; longer beside the browser suites): CTest counts
  # each as two cores.
  set_tests_properties(program_test program_openbox_test PROPERTIES PROCESSORS 2)
endif()
