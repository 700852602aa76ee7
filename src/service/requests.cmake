# Service requests (key validation with its cache, statistics publishing), the validation answer's
# parser and exceptions, and the statistics document.
target_sources(ferrybox_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/RequestCancellation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/APIRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/APIRequestValidateKey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/APIRequestPublishStats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/APIRequestPublishStatsDetailed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/APIRequestFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/APIKeyVerify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ApiKeyResponseParser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TransferStatsGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TransferStatsBuilder.cpp
)
