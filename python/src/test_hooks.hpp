// Test-only entry points (see test_hooks.cpp).
#pragma once

#include <Python.h>

namespace tarnwick::py {

// Adds the hooks to `module` when TARNWICK_MESHER_TEST_HOOKS is set.
void add_test_hooks(PyObject* module);

}  // namespace tarnwick::py
