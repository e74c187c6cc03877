# Kademlia and mDNS parts of mw-p2p: the DHT wire message, the test harness peer.
protobuf_generate(TARGET mw_p2p LANGUAGE cpp PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/src/kad/kad.proto
  PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/pb)
target_include_directories(mw_p2p PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pb/src/kad)

if(MW_TESTS)
  # Line-driven test peer for the DHT and mDNS tests and the benchmark.
  add_executable(mw_kad_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/kad_peer.cpp)
  target_link_libraries(mw_kad_peer PRIVATE mw_dht mw_p2p)
  # The same for a whole node behind its handles.
  add_executable(mw_kad_node_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/kad_node_peer.cpp)
  target_link_libraries(mw_kad_node_peer PRIVATE mw_dht mw_p2p)
  mw_use_pch(mw_kad_peer asio)
  mw_use_pch(mw_kad_node_peer asio)
endif()

if(MW_TESTS)
  # Against the JavaScript Kademlia and mDNS peers (tests/js/kad), on loopback and inside
  # network namespaces that the test makes (skipped without root).
  add_test(NAME kad_js_interop
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/tests/js/kad/test_kad_js.py)
  set_tests_properties(kad_js_interop PROPERTIES
    ENVIRONMENT "MW_BUILD_BIN=${CMAKE_BINARY_DIR}/bin" TIMEOUT 300 RUN_SERIAL TRUE)
  # Whole nodes of ours that meet only through a JavaScript node, on loopback.
  add_test(NAME kad_js_node
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/tests/js/kad/test_node_js.py)
  set_tests_properties(kad_js_node PROPERTIES ENVIRONMENT "MW_BUILD_BIN=${CMAKE_BINARY_DIR}/bin" TIMEOUT 180)
endif()
