# The run of a transfer without a transfer server (restart rules, validation, cancel, engine
# notification sinks, statistics, the cause a failed run reports).
if(TARGET ferrybox_transfer)
  ferrybox_add_test(library_transfer_run_test
    SOURCES test_TransferRun.cpp test_TransferFailureCause.cpp
    LIBS ferrybox_transfer
    LABELS library)
  # The statistics and progress of a run over several engine sessions.
  ferrybox_add_test(library_transfer_statistics_test
    SOURCES test_TransferRunStatistics.cpp
    LIBS ferrybox_transfer
    LABELS library)
endif()
