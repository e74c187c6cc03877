# Kademlia and mDNS parts of mw-p2p: the DHT wire message, the test harness peer.
protobuf_generate(TARGET mw_p2p LANGUAGE cpp PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/src/kad/kad.proto
  PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/pb)
target_include_directories(mw_p2p PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pb/src/kad)
