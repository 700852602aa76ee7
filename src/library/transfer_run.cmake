# The run of a transfer (orchestration, engine notification sinks, statistics): part of
# ferrybox_transfer.
list(APPEND FERRYBOX_TRANSFER_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/TransferImpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TransferImplNotifications.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TransferFailureCause.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DuroUtil.cpp
)
