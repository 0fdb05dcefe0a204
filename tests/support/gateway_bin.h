#pragma once
// Paths that the build passes to every target linking pgw_test_support:
//   PALINOR_GATEWAY_BIN    - the built palinor-gateway program ($<TARGET_FILE:palinor-gateway>)
//   PALINOR_SYSTEM_PYTHON  - /usr/bin/python3, the interpreter with Debian's websockets,
//                            psutil, pika and prometheus_client
// A test folder that starts the gateway should also `add_dependencies(<test> palinor-gateway)`.
namespace Gateway::Test {

inline constexpr char const* gatewayBin = PALINOR_GATEWAY_BIN;
inline constexpr char const* systemPython = PALINOR_SYSTEM_PYTHON;

}  // namespace Gateway::Test
