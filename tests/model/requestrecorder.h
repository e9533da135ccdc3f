#pragma once

// Reads back what the model asked of the engine: every request that leaves
// the engine's real request ring (the engine thread is not running), in
// order, superseded ones too. Install with
// engine_set_dispatch_trace(recordRequest).

#include <vector>

#include "engine/engine_internal.h"

inline std::vector<EngineRequest> g_requests;

inline void recordRequest(const EngineRequest &request, DispatchAction)
{
    g_requests.push_back(request);
}

// Every request queued since the last call.
inline std::vector<EngineRequest> takeRequests()
{
    while (engine_ring_dispatch_one()) {
    }
    std::vector<EngineRequest> out;
    out.swap(g_requests);
    return out;
}
