# The library front, the transfer facades and the transfer properties.
if(TARGET ferrybox_transfer)
  ferrybox_add_test(library_front_test
    SOURCES test_TransferLibraryImpl.cpp test_TransferProperties.cpp
    LIBS ferrybox_transfer ferrybox_test_support
    LABELS library)
endif()
