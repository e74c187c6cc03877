# Kademlia and mDNS parts of mw-p2p: the DHT wire message, the test harness peer.
protobuf_generate(TARGET mw_p2p LANGUAGE cpp PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/src/kad/kad.proto
  PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/pb)
target_include_directories(mw_p2p PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pb/src/kad)

if(MW_TESTS)
  # Line-driven test peer for the DHT and mDNS tests and the benchmark.
  add_executable(mw_kad_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/kad_peer.cpp)
  target_link_libraries(mw_kad_peer PRIVATE mw_dht mw_p2p)
endif()
