# The Windows build's tests, included by tests/CMakeLists.txt instead of the Linux list.
# Each test program is one CTest test run by the cross-compiling emulator (tests/windows/wine-run):
# a Wine process costs about a second to start, so never one per test case. The tests that
# need Linux-only peers (lighttpd, tinyproxy, Chromium, network namespaces, shell scripts,
# /proc) are not in this list; the end-to-end tests of the packaged programs are run by
# scripts/test-windows (tests/windows/endtoend.py).

# dir/test_name: tests/<dir>/<test_name>.cpp, linked with that folder's libraries below.
set(sorvel_windows_tests
  common/test_strtoint
  common/test_httphead
  cipher/test_cipher
  cipher/test_cipher_vectors
  settings/test_settingsstore
  proxy/test_routeplan
  proxy/test_answerassembly
  proxy/test_answerstream
  proxy/test_answerhead
  proxy/test_headercap
  proxy/test_frontend
  proxy/test_relayanswerreader
  proxy/test_relayhealth
  proxy/test_spoolcap
  relay/test_relayproto
  relay/test_targetfence
  shell/test_logview
)
# Linux only, and why:
# - settings/test_settingsstore_posix: a file size limit (setrlimit) stands in for a full disk,
#   and the private file is its mode bits (the Windows side, the DACL, is tests/platform's);
# - settings/test_settingssave: a read-only folder made by a bind mount in a child's private
#   mount namespace (fork, unshare), inodes, owners and modes;
# - settings/test_settingslocation: its cases are the Linux layout (share/sorvel/installed, a
#   0700 folder); the Windows rules are tested in tests/platform;
# - proxy/test_uploadspool: its full-disk and file-size cases use setrlimit and tmpfs mounts;
# - the tests with Linux peers (lighttpd, tinyproxy, sorvel-relay as child processes through
#   tests/support/peers), /proc figures, network namespaces or shell scripts.
# Tests of the Windows side of the platform layer: every tests/platform/test_*.cpp.
file(GLOB sorvel_platform_tests CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/test_*.cpp)
foreach(src IN LISTS sorvel_platform_tests)
  string(REGEX REPLACE "\\.cpp$" "" t ${src})
  list(APPEND sorvel_windows_tests ${t})
endforeach()

set(sorvel_libs_common sorvel_testmain_core sorvel_common)
set(sorvel_libs_cipher sorvel_testmain_core sorvel_cipher)
set(sorvel_libs_settings sorvel_testmain_core sorvel_settings sorvel_testsupport)
set(sorvel_libs_tls sorvel_testmain_core sorvel_tls sorvel_testsupport)
set(sorvel_libs_net sorvel_testmain_core sorvel_net sorvel_settings sorvel_testsupport)
set(sorvel_libs_proxy sorvel_testmain_core sorvel_proxy sorvel_testsupport)
set(sorvel_libs_relay sorvel_testmain_core sorvel_relay sorvel_testsupport)
set(sorvel_libs_shell sorvel_testmain_gui sorvel_shell sorvel_testsupport)
set(sorvel_libs_platform sorvel_testmain_core sorvel_proxy sorvel_tls sorvel_settings sorvel_testsupport)
if(TARGET sorvel_platform)
  list(APPEND sorvel_libs_platform sorvel_platform)
endif()

foreach(t IN LISTS sorvel_windows_tests)
  get_filename_component(dir ${t} DIRECTORY)
  get_filename_component(base ${t} NAME)
  set(name ${dir}_${base})
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp)
  target_link_libraries(${name} PRIVATE ${sorvel_libs_${dir}} GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 120 ENVIRONMENT "${sorvel_test_env}")
endforeach()
# Wine takes the ANSI code page from the Unix locale: the platform tests run as on Japanese
# Windows (code page 932), so that the legacy-encoding case of the settings file runs rather
# than skips (scripts/windows-deps generates the locale).
foreach(t IN LISTS sorvel_platform_tests)
  string(REGEX REPLACE "\\.cpp$" "" t ${t})
  string(REPLACE "/" "_" name ${t})
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT LC_ALL=ja_JP.UTF-8 LANG=ja_JP.UTF-8)
endforeach()
if(TARGET cipher_test_cipher_vectors)
  target_compile_definitions(cipher_test_cipher_vectors PRIVATE SORVEL_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
endif()
