# The data channel and the streams of the engine session: the data channel's incoming routine,
# the data element thread, the streams, the upload sender and the download receiver.
target_sources(ferrybox_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cte_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_data_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_data_elements.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_data_receive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_stream_send.cpp
)
