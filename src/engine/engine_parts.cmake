# Client transfer engine: manifest record coding and the file I/O table.
find_package(ZLIB REQUIRED)
add_library(ferrybox_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/manifest_rtns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_file_io.cpp
)
target_include_directories(ferrybox_engine PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(ferrybox_engine PUBLIC ferrybox_runtime ferrybox_messages ferrybox_util
  ZLIB::ZLIB OpenSSL::Crypto)
if(TARGET ferrybox_transport)
  target_link_libraries(ferrybox_engine PUBLIC ferrybox_transport)
endif()
