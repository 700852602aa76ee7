# The engine session shell: creation, candidates and connectors, the session loop, the control
# channel and the data channel's opening.
target_sources(ferrybox_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cte_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_session_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_session_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cte_session_control.cpp
)
