# The storage tree below the storage root and the safe store of an upload's bytes.
add_library(storage storage.cpp store.cpp)
target_link_libraries(storage PUBLIC util)

if(UPLOAD_TESTS)
  upload_test(storage_test SOURCES storage_test.cpp store_test.cpp LIBS storage Threads::Threads)
endif()
