# The session's lists and manifest handling (names, lists, upload and download manifest).
target_sources(ferrybox_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cte_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_manifest_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_manifest_download.cpp
)
