# The program: the handler with its two branches, and the executable.
add_library(server_lib server.cpp page.cpp token.cpp receive.cpp echo.cpp upload_status.cpp file_work.cpp)
target_link_libraries(server_lib PUBLIC http form tmpl storage OpenSSL::Crypto)

add_executable(uploadserver main.cpp)
target_link_libraries(uploadserver PRIVATE server_lib)
target_compile_definitions(uploadserver PRIVATE UPLOADSERVER_VERSION="${PROJECT_VERSION}")

if(UPLOAD_TESTS)
  upload_test(server_test SOURCES token_test.cpp echo_test.cpp upload_test.cpp LIBS server_lib)
endif()
upload_fuzzer(fuzz_confinement SOURCES fuzz_confinement.cpp LIBS storage CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_confinement_corpus)
