// The OS side of the IPC endpoint replaced for the request fuzz target: one
// connection at a time, fed from memory. The target hands a connection over
// with fake_ipc_serve and gets back what the endpoint wrote to it once the
// endpoint has closed it. Thread-safe (one mutex); the endpoint's accepting
// and connection threads call the ipc_os side.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Serves `input` as one connection, read in pieces of the given sizes (0 or
// a missing size: whatever the endpoint asks for). False when the endpoint
// did not close the connection within `timeout_ms`.
bool fake_ipc_serve(const std::string& input, const std::vector<size_t>& pieces, std::string* output,
                    unsigned timeout_ms);
