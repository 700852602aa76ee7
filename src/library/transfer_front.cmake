# The library front, the transfer facades and the property side of a transfer: part of
# ferrybox_transfer.
list(APPEND FERRYBOX_TRANSFER_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/TransferLibraryImpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Transfer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/UploadImpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DownloadImpl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TransferImplProperties.cpp
)
# version() carries the build's revision label (the build number, see cmake/BuildInfo.cmake).
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/TransferImplProperties.cpp PROPERTIES
  COMPILE_DEFINITIONS "FERRYBOX_REVISION_LABEL=\"${FERRYBOX_BUILD_NUMBER_VALUE}\"")
