// Refinement in its plain form, as the measure for the queue of
// cdt/refine.hpp: only the tests use it.
#pragma once

#include "cdt/refine.hpp"

namespace tarnwick::cdt::refine {

// The choices refine makes, found by rating every triangle every round
// (the best score wins, ties by the triangulation's triangle order), with
// no queue and no bookkeeping of which triangles an insertion made.
void refine_rescan(triangulation::CDT& cdt, const types::CDTInput& input);

}  // namespace tarnwick::cdt::refine
