# vantor-server: its own library, executable and test binary, apart from the program's code.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)

file(GLOB SERVER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/server/*.cpp)
list(FILTER SERVER_SOURCES EXCLUDE REGEX "(_test|/main)\\.cpp$")
# What the server shares with the program (the HTTP server core, request types, router, JSON files, HTTP
# client, dates, cryptographic primitives) comes from vantor_common (CMakeLists.txt).
add_library(vantor_server_lib STATIC ${SERVER_SOURCES})
target_include_directories(vantor_server_lib PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(vantor_server_lib PRIVATE -Wall -Wextra)
target_compile_definitions(vantor_server_lib PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(vantor_server_lib PUBLIC vantor_common
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
  PkgConfig::SQLITE3 PkgConfig::LIBPQ PkgConfig::ARGON2)
# The web application's files, served under /app/.
target_link_libraries(vantor_server_lib PUBLIC vantor_web)

add_executable(vantor-server ${CMAKE_SOURCE_DIR}/src/server/main.cpp)
target_compile_options(vantor-server PRIVATE -Wall -Wextra)
target_link_libraries(vantor-server PRIVATE vantor_server_lib)
set_target_properties(vantor-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Unit tests and end-to-end tests that run build/vantor-server over loopback.
file(GLOB SERVER_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/server/*_test.cpp)
add_executable(tests_server ${SERVER_TESTS} ${CMAKE_SOURCE_DIR}/tests/testutil.cpp)
target_compile_options(tests_server PRIVATE -Wall -Wextra)
target_include_directories(tests_server PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tests_server PRIVATE vantor_server_lib GTest::gtest_main GTest::gmock)
target_compile_definitions(tests_server PRIVATE
  VANTOR_EXE="$<TARGET_FILE:vantor>" VANTOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  VANTOR_SERVER_EXE="$<TARGET_FILE:vantor-server>" VANTOR_PGTEST_DIR="${CMAKE_BINARY_DIR}/pgtest")
add_dependencies(tests_server vantor-server)

# A throw-away PostgreSQL cluster for the server tests (skipped where PostgreSQL is not installed).
add_test(NAME server_pg_start COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/pgtest.sh start ${CMAKE_BINARY_DIR}/pgtest)
add_test(NAME server_pg_stop COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/pgtest.sh stop ${CMAKE_BINARY_DIR}/pgtest)
set_tests_properties(server_pg_start PROPERTIES FIXTURES_SETUP pgcluster TIMEOUT 120)
set_tests_properties(server_pg_stop PROPERTIES FIXTURES_CLEANUP pgcluster TIMEOUT 60)
gtest_discover_tests(tests_server DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED pgcluster)

# The program's end-to-end tests may run the server too.
if(TARGET tests_tests)
  target_compile_definitions(tests_tests PRIVATE VANTOR_SERVER_EXE="$<TARGET_FILE:vantor-server>")
  add_dependencies(tests_tests vantor-server)
endif()

# The load test runs build/vantor-server and may create a PostgreSQL database for it.
if(TARGET bench_server_load)
  target_compile_definitions(bench_server_load PRIVATE VANTOR_SERVER_EXE="$<TARGET_FILE:vantor-server>")
  target_link_libraries(bench_server_load PRIVATE PkgConfig::LIBPQ)
  add_dependencies(bench_server_load vantor-server)
endif()

# The relay load test runs build/vantor-server.
if(TARGET bench_relay_load)
  target_compile_definitions(bench_relay_load PRIVATE VANTOR_SERVER_EXE="$<TARGET_FILE:vantor-server>")
  add_dependencies(bench_relay_load vantor-server)
endif()

# The scaling figures run build/vantor-server as several processes on one PostgreSQL database.
if(TARGET bench_scale_load)
  target_compile_definitions(bench_scale_load PRIVATE VANTOR_SERVER_EXE="$<TARGET_FILE:vantor-server>")
  target_link_libraries(bench_scale_load PRIVATE PkgConfig::LIBPQ vantor_testutil)
  add_dependencies(bench_scale_load vantor-server)
endif()

# ---- installation: component "server" of the Debian packages (see the end of CMakeLists.txt) ----
# The service runs /usr/bin/vantor-server: the packages install with --prefix /usr.
install(TARGETS vantor-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantor-server.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantor-server.default DESTINATION /etc/default RENAME vantor-server
  COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vantor-server.sysusers DESTINATION lib/sysusers.d
  RENAME vantor-server.conf COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/docs/protocol.md ${CMAKE_SOURCE_DIR}/packaging/copyright
  ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION share/doc/vantor-server COMPONENT server)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vantor-server.1.gz DESTINATION share/man/man1 COMPONENT server)
