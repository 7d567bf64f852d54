// The report of a refused growth (repair and face-meshing functions).
#pragma once

#include <Python.h>

#include "py/refs.hpp"
#include "utils/refine_edges.hpp"  // SizeCapExceeded

namespace tarnwick::py {

// Runs core work that may refuse to grow past a documented cap, reporting
// the refusal as MemoryError with its explanation (work that released the
// interpreter lock holds it again by the time the refusal is raised).
template <class F>
auto capped(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const utils::SizeCapExceeded& e) {
    raise(PyExc_MemoryError, e.what());
  }
}

}  // namespace tarnwick::py
