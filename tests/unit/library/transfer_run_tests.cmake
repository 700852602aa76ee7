# The run of a transfer without a transfer server (restart rules, validation, cancel, engine
# notification sinks, statistics).
if(TARGET ferrybox_transfer)
  ferrybox_add_test(library_transfer_run_test
    SOURCES test_TransferRun.cpp
    LIBS ferrybox_transfer
    LABELS library)
endif()
