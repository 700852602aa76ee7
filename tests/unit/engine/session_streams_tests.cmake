# The data channel and the streams: element reading and protocol checks, download receiving and
# the upload sender, each over a socket pair with the test playing the server.
ferrybox_add_test(engine_cte_data_channel_test SOURCES test_cte_data_channel.cpp
  LIBS ferrybox_engine ferrybox_test_support LABELS engine)
ferrybox_add_test(engine_cte_streams_test SOURCES test_cte_streams.cpp
  LIBS ferrybox_engine ferrybox_test_support LABELS engine)
