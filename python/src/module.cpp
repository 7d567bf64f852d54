// Module definition: multi-phase initialization with one execution slot.
#include <Python.h>

namespace {

int module_exec(PyObject* module) {
  return PyModule_AddStringConstant(module, "__version__", "0.1.0");
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarnwick_mesher", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_tarnwick_mesher(void) { return PyModuleDef_Init(&module_def); }
