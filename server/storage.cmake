# The storage tree below the storage root and the safe store of an upload's bytes.
add_library(storage tree.cpp atomic_store.cpp)
target_link_libraries(storage PUBLIC util)

if(UPLOAD_TESTS)
  upload_test(tree_test SOURCES tree_test.cpp atomic_store_test.cpp LIBS storage Threads::Threads)
endif()
