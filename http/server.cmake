# The server part of the HTTP layer: connections, listener, router, response writer.
add_library(http request.cpp response_writer.cpp router.cpp early_reply.cpp head_repair.cpp connection.cpp
                 listener.cpp server.cpp)
target_link_libraries(http PUBLIC http_text util Boost::headers Threads::Threads)

if(UPLOAD_TESTS)
  upload_test(http_test SOURCES response_writer_test.cpp router_test.cpp early_reply_test.cpp listener_test.cpp head_repair_test.cpp
              server_test.cpp LIBS http)
endif()

upload_fuzzer(fuzz_request_head SOURCES fuzz_request_head.cpp LIBS http
              CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus)
