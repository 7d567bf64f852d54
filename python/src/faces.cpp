// The face-meshing functions: one face, a parallel batch in descending order
// of estimated cost, and a batch through the priority-queue executor. All
// three hold the interpreter lock throughout; the pool's workers never touch
// Python objects.
#include <Python.h>

#include <vector>

#include "classes.hpp"
#include "functions.hpp"
#include "mesher/batch.hpp"
#include "mesher/dag.hpp"
#include "mesher/face.hpp"
#include "py/args.hpp"
#include "repair_capped.hpp"

namespace tarnwick::py {
namespace {

// Moves each FaceOutput into the Python object at index k of a new list, so list order matches the
// core's output order, and `outs` is left holding moved-from elements.
Ref outputs_to_py(std::vector<mesher::types::FaceOutput>&& outs) {
  return build_list(outs.size(), [&](std::size_t k) { return core_to_py(std::move(outs[k])); });
}

// Converts by move and keeps input order, so that in the batch functions output k belongs to input
// k.
std::vector<mesher::types::FaceInput> faces_into_core(std::vector<FaceInputData>&& datas) {
  std::vector<mesher::types::FaceInput> faces;
  faces.reserve(datas.size());
  for (auto& d : datas) faces.push_back(face_into_core(std::move(d)));
  return faces;
}

// The inner block bounds the borrowed input's lifetime: the face is copied into core form before
// meshing starts, and the borrow is gone by then.
PyObject* mesh_face(Args& a) {
  mesher::types::FaceInput face;
  {
    auto borrowed = [&] {
      try {
        return borrow_face_input(a.obj(0));
      } catch (const Error&) {
        // A conversion failure is tagged with the argument's name before it is rethrown.
        name_pending_error("argument", a.name(0));
        throw;
      }
    }();
    face = face_to_core(*borrowed);
  }
  auto out = capped([&] { return mesher::face::mesh_face(face); });
  // A failed result goes to to_py_err before the output is touched.
  if (!out) to_py_err(std::move(out.error()));
  return core_to_py(std::move(*out)).release();
}

PyObject* mesh_faces_parallel(Args& a) {
  auto faces = faces_into_core(a.get<std::vector<FaceInputData>>(0));
  auto out = capped([&] { return mesher::batch::mesh_faces_parallel(faces); });
  if (!out) to_py_err(std::move(out.error()));
  return outputs_to_py(std::move(*out)).release();
}

PyObject* mesh_faces_dag(Args& a) {
  auto faces = faces_into_core(a.get<std::vector<FaceInputData>>(0));
  // Unlike the parallel batch, which meshes `faces` by reference, the DAG scheduler takes
  // ownership of the converted faces.
  auto out = capped([&] { return mesher::dag::mesh_faces_dag(std::move(faces)); });
  if (!out) to_py_err(std::move(out.error()));
  return outputs_to_py(std::move(*out)).release();
}

}  // namespace

extern const FunctionDef mesh_face_def = function<mesh_face>(
    "mesh_face(input)\n--\n\n"
    "Mesh a single face.");
extern const FunctionDef mesh_faces_parallel_def = function<mesh_faces_parallel>(
    "mesh_faces_parallel(inputs)\n--\n\n"
    "Mesh multiple faces in parallel.");
extern const FunctionDef mesh_faces_dag_def = function<mesh_faces_dag>(
    "mesh_faces_dag(inputs)\n--\n\n"
    "Mesh faces using the DAG scheduler (priority-based parallel execution).");

}  // namespace tarnwick::py
