# The program: the handler with its two branches, and the executable.
add_library(server_lib server.cpp page.cpp token.cpp receive.cpp echo.cpp upload_status.cpp file_work.cpp)
target_link_libraries(server_lib PUBLIC http form tmpl storage OpenSSL::Crypto)

add_executable(uploadserver main.cpp)
target_link_libraries(uploadserver PRIVATE server_lib)
target_compile_definitions(uploadserver PRIVATE UPLOADSERVER_VERSION="${PROJECT_VERSION}")
# jemalloc, linked in whole, with time-based decay: memory a burst of large requests
# took goes back to the system within seconds, and no free pays for trimming.
# Sanitizer builds keep their own allocator.
option(UPLOAD_JEMALLOC "Link the server with jemalloc" ON)
if(UPLOAD_JEMALLOC AND NOT UPLOAD_SANITIZE AND NOT UPLOAD_TSAN AND NOT UPLOAD_FUZZ)
  find_library(JEMALLOC_LIBRARY NAMES libjemalloc_pic.a REQUIRED)
  target_link_libraries(uploadserver PRIVATE ${JEMALLOC_LIBRARY} Threads::Threads ${CMAKE_DL_LIBS} m)
  target_compile_definitions(uploadserver PRIVATE UPLOADSERVER_JEMALLOC)
endif()

if(UPLOAD_TESTS)
  upload_test(server_test SOURCES token_test.cpp echo_test.cpp upload_test.cpp page_test.cpp
              LIBS server_lib)
endif()
upload_fuzzer(fuzz_confinement SOURCES fuzz_confinement.cpp LIBS storage CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_confinement_corpus)

# The copy of a spooled part across file systems, on a worker thread or on io_uring.
if(UPLOAD_BENCH)
  find_library(URING_LIBRARY uring REQUIRED)
  add_executable(copy_bench copy_bench.cpp)
  target_link_libraries(copy_bench PRIVATE storage benchmark::benchmark ${URING_LIBRARY})
  target_compile_definitions(copy_bench PRIVATE BOOST_ASIO_HAS_IO_URING)
endif()
